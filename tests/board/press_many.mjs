// SPDX-License-Identifier: MIT
// Presses through a board's lighttpd for the camera's benchmark: holding
// the drive key's cookie, COUNT times rover_ahead then rover_halt on one
// connection, each press timed from its line sent to the pilot's word that
// the program ran. Prints one JSON line: {"ms": [...]} (or {"error": ...}).
// usage: node press_many.mjs HOST:PORT KEY COUNT
import { connect, logIn } from "../web/client.mjs";

const [base, key, count] = process.argv.slice(2);
const ms = [];
try {
  const cookie = await logIn(base, key);
  const c = await connect(base, { cookie });
  await c.wait(/^seat free$/, 5000);
  for (let k = 0; k < Number(count); k++) {
    c.send("rover_ahead\n");
    ms.push((await c.wait(/^car rover_ahead asked$/, 10000)).at - c.lastSent);
    c.send("rover_halt\n");
    await c.wait(/^car rover_halt asked$/, 10000);
  }
  c.ws.close();
  console.log(JSON.stringify({ ms }));
} catch (e) {
  console.log(JSON.stringify({ ms, error: e.message }));
}
process.exit(0);
