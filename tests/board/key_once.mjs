// SPDX-License-Identifier: MIT
// The drive key seen from outside a board, for the Debian board's key rows.
//   node key_once.mjs HOST:PORT KEY      gives the key, then holds the
//                                        WebSocket open; prints one JSON
//                                        line when it opens ({cookie}) and
//                                        one when it closes ({closed})
//   node key_once.mjs HOST:PORT - COOKIE  prints {get, upgrade}: GET /drive
//                                        and the WebSocket with that cookie
import http from "node:http";
import { connect, logIn } from "../web/client.mjs";

const [base, key, cookie] = process.argv.slice(2);

function get() {
  return new Promise((ok, fail) => {
    http.get(`http://${base}/drive`, { headers: { Cookie: cookie }, agent: false }, (res) => {
      res.resume();
      ok(res.statusCode);
    }).on("error", fail);
  });
}

if (key === "-") {
  let upgrade;
  try {
    (await connect(base, { cookie })).ws.close();
    upgrade = 101;
  } catch (e) {
    upgrade = e.status || e.message;
  }
  console.log(JSON.stringify({ get: await get(), upgrade }));
  process.exit(0);
}
try {
  const given = await logIn(base, key);
  const c = await connect(base, { cookie: given });
  await c.wait(/^seat /, 10000);
  console.log(JSON.stringify({ cookie: given }));
  await c.closing;
  console.log(JSON.stringify({ closed: true }));
} catch (e) {
  console.log(JSON.stringify({ error: e.message }));
}
process.exit(0);
