// SPDX-License-Identifier: MIT
// WebSocket upgrades at /drive one after another, each opened, its first
// line from the pilot read, and closed: prints one JSON line of the time
// each took, in ms.
// usage: node key.mjs HOST:PORT COUNT [COOKIE]
import WebSocket from "../tests/web/ws.mjs";

const [base, count, cookie] = [process.argv[2], Number(process.argv[3]), process.argv[4]];
const headers = cookie ? { Cookie: cookie } : {};
const ms = [];
for (let i = 0; i < count; i++) {
  const started = performance.now();
  await new Promise((ok, fail) => {
    const ws = new WebSocket(`ws://${base}/drive`, { origin: `http://${base}`, headers });
    ws.on("message", () => ws.close());
    ws.on("close", ok);
    // lighttpd 1.4.69's close frame is one ws finds malformed: closed all the same.
    ws.on("error", () => {});
    ws.on("unexpected-response", (_, r) => fail(new Error(`status ${r.statusCode}`)));
  });
  ms.push(performance.now() - started);
}
console.log(JSON.stringify({ ms }));
