// SPDX-License-Identifier: MIT
// Press to driver and the dead-man's accuracy, through lighttpd and the
// pilot, from a WebSocket client: prints one JSON line of figures.
// usage: node drive.mjs HOST:PORT KEY PRESSES ROUNDS SILENCE_MS
import http from "node:http";
import WebSocket from "../tests/web/ws.mjs";

const [base, key, presses, rounds, silence] = [...process.argv.slice(2, 4), ...process.argv.slice(4).map(Number)];
// The drive key first, as the page gives it: the WebSocket wants its cookie.
const cookie = await new Promise((ok, fail) => {
  const body = new URLSearchParams({ key }).toString();
  http.request(`http://${base}/drive`, {
    method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded", "Content-Length": body.length },
  }, (res) => {
    res.resume();
    if (res.statusCode === 204) ok(res.headers["set-cookie"][0].split(";")[0]);
    else fail(new Error(`the drive key got ${res.statusCode}`));
  }).on("error", fail).end(body);
});
const ws = new WebSocket(`ws://${base}/drive`, { origin: `http://${base}`, headers: { Cookie: cookie } });
const lines = [];
let waiting = null, pending = "";
ws.on("message", (m) => {
  pending += m.toString();
  const parts = pending.split("\n");
  pending = parts.pop();
  const at = performance.now();
  for (const text of parts) {
    lines.push({ text, at });
    if (waiting && waiting.re.test(text)) { const w = waiting; waiting = null; w.ok(at); }
  }
});
const line = (re) => new Promise((ok) => { waiting = { re, ok }; });
await new Promise((ok, fail) => {
  ws.on("open", ok);
  ws.on("error", fail);
  ws.on("unexpected-response", (_, r) => fail(new Error(`status ${r.statusCode}`)));
});
// lighttpd 1.4.69's close frame is one ws finds malformed: nothing to act on.
ws.on("error", () => {});
ws.on("close", (code) => { console.error(`closed (${code}): ${lines.slice(-3).map((l) => l.text).join(" / ")}`); process.exit(1); });

// Twenty presses a second: quicker than any thumb, well short of what the
// pilot takes for a flood.
const press = [];
for (let i = 0; i < presses; i++) {
  await new Promise((r) => setTimeout(r, 50));
  const command = i % 2 ? "rover_halt" : "rover_ahead";
  const reply = line(new RegExp(`^car ${command} asked$`));
  const sent = performance.now();
  ws.send(command + "\n");
  press.push((await reply) - sent);
}
const late = [];
for (let i = 0; i < rounds; i++) {
  const started = line(/^car rover_sunwise asked$/);
  ws.send("rover_sunwise\n");
  const sent = performance.now();
  await started;
  const halted = line(/^car rover_halt silence$/);
  late.push((await halted) - sent - silence);
}
ws.removeAllListeners("close");
ws.close();
console.log(JSON.stringify({ press, late }));
process.exit(0);
