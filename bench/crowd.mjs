// SPDX-License-Identifier: MIT
// The owner's page load and drive start through the staged board's lighttpd
// (the rig's frame and the shipped settings) while neighbours hold
// connections open with half-sent requests; prints the figures, and what
// lighttpd's logs grew by in a minute of it. The rig has no firewall: a
// crowd of addresses is what any one address is there, and on the board
// 64 addresses of 64 each (the firewall's limit) fill lighttpd's 4096.
// usage: ROVER_BUILD=out/native node bench/crowd.mjs [--idle N] [--minute S]
// (raise the shell's descriptor limit first: ulimit -n $(ulimit -Hn))
import { statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { startBoard } from "../tests/web/board.mjs";
import { connect, logIn, request } from "../tests/web/client.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const IDLE = arg("--idle", 3000);
const MINUTE = arg("--minute", 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { board, ask } = await startBoard();
const port = Number(board.base.split(":")[1]);

function halfRequests(n, from) {
  return Promise.all(Array.from({ length: n }, () => new Promise((ok) => {
    const s = net.connect({ host: "127.0.0.1", port, localAddress: from }, () => {
      s.write("GET /cgi-bin/specimen_page HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
      ok(s);
    });
    s.on("error", () => ok(s));
  })));
}

// A promise, or "none within S s".
async function within(promise, seconds) {
  let timer;
  const late = new Promise((ok) => { timer = setTimeout(() => ok(null), seconds * 1000); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

async function pageLoad() {
  const t = performance.now();
  const r = await within(request(port, { url: "/cgi-bin/specimen_page" }), 30);
  return r && r.status === 200 ? `${(performance.now() - t).toFixed(1)} ms` : "no answer within 30 s";
}

// The key posted, the WebSocket opened, the seat taken and the pilot's
// "car rover_ahead asked": what a page does to start the car.
async function driveStart() {
  const t = performance.now();
  const started = (async () => {
    const cookie = await logIn(board.base, board.key);
    const c = await connect(board.base, { cookie });
    await c.wait(/^seat free$/, 30000);
    c.send("rover_ahead\n");
    await c.wait(/^car rover_ahead asked$/, 30000);
    c.send("rover_halt\n");
    await c.wait(/^car rover_halt/, 30000);
    c.ws.close();
    return true;
  })().catch(() => false);
  return (await within(started, 30)) ? `${(performance.now() - t).toFixed(1)} ms` : "not started within 30 s";
}

const median = async (f, n = 9) => {
  const got = [];
  for (let i = 0; i < n; i++) got.push(await f());
  const ms = got.filter((g) => g.endsWith(" ms")).map(parseFloat).sort((a, b) => a - b);
  return ms.length === n ? `${ms[Math.floor(n / 2)].toFixed(1)} ms` : got.find((g) => !g.endsWith(" ms"));
};

const logs = ["lighttpd-error.log", "lighttpd-access.log"].map((f) => path.join(board.root, f));
const sizes = () => logs.map((f) => statSync(f).size);

console.log(`quiet: page load ${await median(pageLoad)}, drive start ${await median(driveStart, 5)}`);

let held = await halfRequests(IDLE, "127.0.0.90");
console.log(`${IDLE} half-sent requests from one address: page load ${await median(pageLoad)}, drive start ${await median(driveStart, 5)}`);
// A minute of it, a byte on each every 5 s, each one that lighttpd drops
// opened again at once.
let before = sizes();
let reopened = 0;
for (let t = 0; t < MINUTE; t += 5) {
  await sleep(5000);
  const dropped = held.filter((s) => s.destroyed).length;
  held = held.filter((s) => !s.destroyed);
  for (const s of held) s.write("a");
  held.push(...await halfRequests(dropped, "127.0.0.90"));
  reopened += dropped;
}
let grown = sizes().map((s, i) => s - before[i]);
console.log(`  a minute of it (a byte each 5 s): page load ${await pageLoad()}; ${reopened} dropped and opened again; ` +
  `error log +${grown[0]} bytes, access log +${grown[1]} bytes`);
// The same neighbour sending nothing: lighttpd drops them after 10 s, and
// the neighbour opens them again.
before = sizes();
reopened = 0;
for (let t = 0; t < MINUTE; t += 1) {
  await sleep(1000);
  const dropped = held.filter((s) => s.destroyed).length;
  held = held.filter((s) => !s.destroyed);
  held.push(...await halfRequests(dropped, "127.0.0.90"));
  reopened += dropped;
}
grown = sizes().map((s, i) => s - before[i]);
console.log(`  a minute silent, each one dropped opened again: page load ${await pageLoad()}; ${reopened} dropped and opened again; ` +
  `error log +${grown[0]} bytes, access log +${grown[1]} bytes`);
for (const s of held) s.destroy();
await sleep(1000);

// A crowd: 64 addresses of 64 each, the board's firewall's limit, trickled.
const crowd = [];
for (let a = 0; a < 64; a++) crowd.push(...await halfRequests(64, `127.3.0.${a + 1}`));
const trickle = setInterval(() => { for (const s of crowd) if (!s.destroyed) s.write("a"); }, 5000);
console.log(`64 addresses of 64 half-sent requests (${crowd.length}, lighttpd's whole 4096), a byte each 5 s: ` +
  `page load ${await pageLoad()}, drive start ${await driveStart()}`);
clearInterval(trickle);
for (const s of crowd) s.destroy();
await sleep(1000);
console.log(`after the crowd let go: page load ${await pageLoad()}`);
await ask("stop");
