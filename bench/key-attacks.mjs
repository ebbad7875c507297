// SPDX-License-Identifier: MIT
// The drive key under attack, through real lighttpd (the staged board of
// tests/web/board.mjs, a fresh one for each attack): for SECONDS, an attack
// runs flat out while the owner gives the right key every half second from
// an address of its own or the attacker's (first with no attack, the
// floor); prints one JSON line per attack
// with the owner's login times (POST to 204, in ms), any refusal, and the
// error log's growth. It asserts nothing.
// usage: ROVER_BUILD=out/native node bench/key-attacks.mjs [SECONDS]
import { readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { startBoard } from "../tests/web/board.mjs";
import { request } from "../tests/web/client.mjs";
import { quantile, round } from "./quantile.mjs";

const SECONDS = Number(process.argv[2] || 60);
const OWNER = "127.0.0.50";

const post = (port, body, from, headers = {}) => request(port, {
  method: "POST", url: "/drive", headers: { "Content-Type": "application/x-www-form-urlencoded", ...headers }, body, from,
});

// Each attack: the address the owner gives the key from, and one wrong
// POST of the attacker's (n counts them, for the crowd's addresses).
const ATTACKS = [
  { name: "none (the floor)", owner: OWNER, send: null },
  { name: "typos from the owner's address", owner: OWNER, send: (port) => post(port, "key=typo", OWNER) },
  { name: "a crowd of 1000 addresses", owner: OWNER,
    send: (port, n) => post(port, "key=wrong", `127.5.${Math.floor((n % 1000) / 250)}.${(n % 250) + 1}`) },
  // The board listens on 127.0.0.1: a neighbour in the owner's /64 counts
  // with the owner, as the same address does here.
  { name: "a neighbour counted with the owner (its /64)", owner: OWNER, send: (port) => post(port, "key=wrong", OWNER) },
  { name: "a foreign page's posts", owner: OWNER,
    send: (port) => post(port, "key=wrong", OWNER, { Origin: "http://evil.example" }) },
];

for (const attack of ATTACKS) {
  const { board, ask } = await startBoard();
  const port = Number(board.base.split(":")[1]);
  const log = path.join(board.root, "lighttpd-error.log");
  const size = () => readFileSync(log).length;
  const lines = () => readFileSync(log, "utf8").split("\n").length;
  const before = { bytes: size(), lines: lines() };
  const end = Date.now() + SECONDS * 1000;
  let sent = 0;
  const answers = {};
  const workers = Array.from({ length: attack.send ? 16 : 0 }, async () => {
    while (Date.now() < end) {
      const r = await attack.send(port, sent++);
      answers[r.status] = (answers[r.status] || 0) + 1;
    }
  });
  const times = [];
  const refused = [];
  const owner = (async () => {
    while (Date.now() < end) {
      const t0 = performance.now();
      const r = await post(port, `key=${board.key}`, attack.owner);
      const ms = performance.now() - t0;
      if (r.status === 204) times.push(ms); else refused.push(r.status);
      await new Promise((ok) => setTimeout(ok, 500));
    }
  })();
  await Promise.all([...workers, owner]);
  const grown = { bytes: size() - before.bytes, lines: lines() - before.lines };
  console.log(JSON.stringify({
    attack: attack.name, seconds: SECONDS, attacker_posts: sent, answers,
    owner: { logins: times.length, refused, ms: { min: round(quantile(times, 0)), median: round(quantile(times, 0.5)), p99: round(quantile(times, 0.99)), max: round(quantile(times, 1)) } },
    error_log: grown,
  }));
  await ask("stop");
  rmSync(board.root, { recursive: true, force: true });
}
