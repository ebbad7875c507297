// One drive through a board's lighttpd: a foreign page is refused, the
// board's own drives, goes silent, and the dead-man stops the car. Prints
// one JSON line of what it saw.
// usage: node drive_once.mjs HOST:PORT
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "web", "package.json"));
const WebSocket = require("ws");
const base = process.argv[2];

function open(origin) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://${base}/drive`, { origin });
    const lines = [];
    ws.on("open", () => resolve({ ws, lines, status: 101 }));
    ws.on("unexpected-response", (_, r) => resolve({ status: r.statusCode }));
    ws.on("error", () => {});
    let pending = "";
    ws.on("message", (m) => {
      pending += m.toString();
      const parts = pending.split("\n");
      pending = parts.pop();
      for (const text of parts) lines.push({ text, at: Date.now() });
    });
  });
}

async function until(c, text, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const hit = c.lines.find((l) => l.text === text);
    if (hit) return hit.at;
    await new Promise((r) => setTimeout(r, 5));
  }
  return null;
}

const foreign = await open("http://elsewhere.example");
const c = await open(`http://${base}`);
const seen = { foreign: foreign.status, own: c.status };
if (c.ws) {
  await until(c, "seat free", 5000);
  const sent = Date.now();
  c.ws.send("rover_ahead\n");
  const moved = await until(c, "car rover_ahead asked", 10000);
  const halted = await until(c, "car rover_halt silence", 10000);
  seen.moved = moved && moved - sent;
  seen.halted = halted && halted - sent;
  seen.lines = c.lines.map((l) => l.text);
  c.ws.close();
}
console.log(JSON.stringify(seen));
process.exit(0);
