// SPDX-License-Identifier: MIT
// The drive key's back-off in real lighttpd (the shipped settings and
// check): wrong keys wait, each wait doubling, and the right key never
// does, whatever came before it (typos, a crowd, a neighbour, a foreign
// page, IPv6 clients of one /64 or of the link); the waits run on through
// lighttpd out of descriptors; what the log says of it all.
// ROVER_BUILD names the build, ROVER_EMULATOR what runs its programs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { top } from "./board.mjs";
import { canonical, keyBoard, sleep } from "./key-board.mjs";

const k = keyBoard();
const { request, form, cookieOf, tryDrive } = k;

test("wrong keys from one address: each wait doubling, wrong keys in it 429 with Retry-After; the right key taken at once, even in a wait; an earlier cookie keeps working", async () => {
  const from = "127.0.0.100";
  const earlier = await cookieOf(await form(`key=${k.key}`, from));
  const wrong = () => form("key=wrong-key", from);
  const right = () => form(`key=${k.key}`, from);
  for (let i = 0; i < 2; i++) {
    const r = await wrong();
    assert.equal(r.status, 403);
    assert.equal(r.headers["retry-after"], undefined, "the first two wrong keys cost nothing");
  }
  // From the third wrong key in a row: a wait of 1 s, doubling.
  for (const wait of [1, 2, 4]) {
    const r = await wrong();
    assert.equal(r.status, 403, `the wrong key that starts a ${wait} s wait`);
    assert.equal(r.headers["retry-after"], String(wait));
    for (let i = 0; i < 2; i++) {
      const waiting = await wrong();
      assert.equal(waiting.status, 429, "a wrong key while waiting");
      assert.equal(waiting.headers["retry-after"], String(wait));
      assert.equal(waiting.headers["set-cookie"], undefined);
    }
    assert.equal((await request({ headers: { Cookie: earlier }, from })).status, 204, "the earlier cookie still works");
    assert.equal(await tryDrive({ cookie: earlier }), 101, "the earlier cookie still drives");
    await sleep(wait * 1000 + 50);
  }
  // An 8 s wait begun, and the right key in it: taken at once.
  const eight = await wrong();
  assert.equal(eight.headers["retry-after"], "8");
  for (let i = 0; i < 2; i++) assert.equal((await wrong()).status, 429);
  const taken = await right();
  assert.equal(taken.headers["retry-after"], undefined);
  await cookieOf(taken);
  // Another address was never held up.
  await cookieOf(await form(`key=${k.key}`, "127.0.0.101"));
  // The right key starts the address afresh.
  const again = await wrong();
  assert.equal(again.status, 403);
  assert.equal(again.headers["retry-after"], undefined);
});

// lighttpd, the board's own, of the processes running (its settings
// file lies in the board's folder).
function lighttpdPid() {
  const pids = readdirSync("/proc").filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      const argv = readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0");
      return path.basename(argv[0]) === "lighttpd" && argv.some((a) => a.startsWith(k.board.root));
    } catch {
      return false;
    }
  });
  assert.equal(pids.length, 1, `lighttpd of ${k.board.root}: ${pids}`);
  return pids[0];
}

// lighttpd's TCP connections still open: one it has answered lingers
// until it reads the client's end.
function connectionsOf(pid) {
  const tcp = new Set();
  const listening = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const c = line.trim().split(/\s+/);
      if (c.length < 10) continue;
      tcp.add(c[9]);
      if (c[3] === "0A") listening.add(c[9]);
    }
  }
  return readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    let link;
    try {
      link = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      return false;
    }
    const inode = (link.match(/^socket:\[(\d+)\]$/) || [])[1];
    return inode && tcp.has(inode) && !listening.has(inode);
  });
}

// Out of descriptors for one request (GET /drive): the lowest free one
// goes to its connection, and the limit stops below the next, so the
// check can open neither the key (503) nor /proc/uptime. The clock the waits run on must
// go on after it, neither frozen nor jumped.
test("lighttpd out of descriptors for one request (/proc/uptime unreadable): the waits after it run their time", async () => {
  const from = "127.0.0.130";
  for (let i = 0; i < 3; i++) await form("key=wrong", from);
  const pid = lighttpdPid();
  const limit = (n) => {
    const run = spawnSync("prlimit", [`--pid=${pid}`, `--nofile=${n}`], { encoding: "utf8" });
    assert.equal(run.status, 0, `prlimit: ${run.stderr}`);
  };
  const was = spawnSync("prlimit", [`--pid=${pid}`, "--nofile", "--raw", "--noheadings", "--output=SOFT,HARD"], { encoding: "utf8" })
    .stdout.trim().split(/\s+/);
  // Each try waits for lighttpd to have closed every connection before
  // it: one closed later would free a descriptor below the limit. Should
  // one come all the same, the request is not starved (403, no cookie: it
  // counts for nothing), and it is tried again until it is.
  let starved;
  for (let tries = 0; tries < 50 && starved?.status !== 503; tries++) {
    for (let polls = 0; connectionsOf(pid).length && polls < 250; polls++) await sleep(20);
    const used = new Set(readdirSync(`/proc/${pid}/fd`).map(Number));
    const free = [];
    for (let fd = 0; free.length < 2; fd++) if (!used.has(fd)) free.push(fd);
    limit(`${free[1]}:${was[1]}`);
    try {
      starved = await request({ from });
    } finally {
      limit(`${was[0]}:${was[1]}`);
    }
  }
  assert.equal(starved.status, 503, `the starved request: ${starved.status} ${starved.body}`);
  await sleep(1050);
  const fourth = await form("key=wrong", from);
  assert.equal(fourth.status, 403, "the 1 s wait over");
  assert.equal(fourth.headers["retry-after"], "2");
  assert.equal((await form("key=wrong", from)).status, 429, "in the 2 s wait");
  await sleep(2050);
  const fifth = await form("key=wrong", from);
  assert.equal(fifth.status, 403, "the 2 s wait over too: the clock did not freeze");
  assert.equal(fifth.headers["retry-after"], "4");
  await cookieOf(await form(`key=${k.key}`, from));
});

// IPv6 clients of one /64 and of the link, which the host's loopback
// cannot hold: the staged check in real lighttpd in a network namespace
// of its own (netns_key.py), each row's answers in order, then the
// owner's right key.
const V6 = () => [
  { name: "a neighbour in the owner's /64", from: "2001:db8:1:2::bad", owner: "2001:db8:1:2::1", wrong: 14, counted: "2001:db8:1:2::/64" },
  { name: "a neighbour on the link", from: "fe80::bad", owner: "fe80::2", wrong: 10, counted: "fe80:0:0:0::/64" },
  { name: "one group before :: and five after", from: "2001::4:5:6:7:8", owner: "2001::4:5:6:7:8", wrong: 3, counted: "2001:0:0:4::/64" },
  { name: "fd00::1:a:b:c:d", from: "fd00::1:a:b:c:d", owner: "fd00::1:a:b:c:d", wrong: 3, counted: "fd00:0:0:1::/64" },
];
// The rule's answers to n wrong keys in a row sent at once: two free, the
// third starts a 1 s wait, the rest refused in it.
const answersTo = (n) => Array.from({ length: n }, (_, i) => (i < 2 ? "403 -" : i === 2 ? "403 1" : "429 1"));

test("IPv6 through real lighttpd: a neighbour in the owner's /64 or on its link, and the forms that once failed the check; the right key at once", async (t) => {
  const rows = V6();
  const addresses = [...new Set(rows.flatMap((r) => [r.from, r.owner]))];
  const unshare = process.getuid() === 0 ? ["--net"] : ["--user", "--map-root-user", "--net"];
  const child = spawn("unshare", [...unshare, "python3", path.join(top, "tests", "web", "netns_key.py"), path.join(k.board.root, "stage"), ...addresses],
    { stdio: ["pipe", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => { log += d; });
  const ended = new Promise((ok) => child.on("close", ok));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = (await lines.next()).value;
  if (first !== "ready") {
    child.stdin.end();
    await ended;
    assert.match(String(first) + log, /^SKIP: |unshare: /, `netns_key.py: ${first} ${log}`);
    return t.skip(`no network namespace here: ${first || log.trim()}`);
  }
  const post = async (from, k) => {
    child.stdin.write(`${from} ${k}\n`);
    return (await lines.next()).value;
  };
  try {
    for (const row of rows) {
      const got = [];
      for (let i = 0; i < row.wrong; i++) got.push(await post(row.from, "wrong"));
      assert.deepEqual(got, answersTo(row.wrong), `${row.name}: the wrong keys`);
      assert.equal(await post(row.owner, canonical(k.key)), "204 -", `${row.name}: the owner's right key, at once`);
    }
  } finally {
    child.stdin.end();
    await ended;
  }
  for (const row of rows) assert.match(log, new RegExp(`wrong key from ${row.counted.replace(/\./g, "\\.")} \\(not a key; 3 in a row`), `${row.name}: counted as ${row.counted}`);
  assert.ok(!log.includes("stack traceback") && !log.includes("(lua-err)"), `the check failed:\n${log}`);
});

test("lighttpd's error log: each wait's refusals counted once, in the line after it; no key or token", () => {
  const log = readFileSync(path.join(k.board.root, "lighttpd-error.log"), "utf8");
  const lines = log.split("\n").filter((l) => l.includes("leaf-rover drive key:"));
  const at100 = lines.filter((l) => l.includes(" 127.0.0.100 "));
  // The back-off case: 2 + 3 + 1 wrong keys answered 403, one more at the
  // end, and 2 tries refused with 429 in each of its four waits, said in
  // the line after each wait (the next wrong key's, the last the right
  // key's).
  assert.equal(at100.filter((l) => /wrong key from 127\.0\.0\.100 /.test(l)).length, 7, at100.join("\n"));
  assert.equal(at100.filter((l) => /429/.test(l)).length, 0, at100.join("\n"));
  assert.equal(at100.filter((l) => /; 2 more refused while it waited\)?$/.test(l)).length, 4, at100.join("\n"));
  assert.match(at100.at(-2), /key from 127\.0\.0\.100 taken: a cookie for 30 days; 2 more refused while it waited$/);
  for (const secret of [k.key, canonical(k.key), ...k.tokens, ...k.tokens.map((t) => t.split(".")[1])]) {
    assert.ok(!log.toLowerCase().includes(secret.toLowerCase()), `the log holds a secret: ${secret}`);
  }
});

// Last: the crowd fills the table of addresses for the hour, which would
// hold the rows above in the crowd's wait.
// Whatever others sent, the owner's right key, sent the moment after, is
// taken at the first try. The board listens on 127.0.0.1 alone, so a
// neighbour counted with the owner (the same /64, or one address behind a
// classroom's NAT) is a neighbour at the owner's own address here; the
// /64 and link-local forms themselves are key_forms.lua's, and the IPv6 row's.
const wrongFrom = (from, n, headers = {}) => Promise.all(Array.from({ length: n }, (_, i) =>
  request({ method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded", ...headers }, body: `key=wrong-${i}`, from })));
const ATTACKS = [
  { name: "the owner's own typos, 20 of them", owner: "127.0.0.110", attack: () => wrongFrom("127.0.0.110", 20) },
  { name: "a crowd: one wrong key from each of 1,000 addresses, then three more from newcomers", owner: "127.0.0.111", attack: async () => {
    for (let i = 0; i < 1000; i += 50) {
      await Promise.all(Array.from({ length: 50 }, (_, j) => form("key=wrong", `127.3.${Math.floor((i + j) / 250)}.${((i + j) % 250) + 1}`)));
    }
    for (const n of [1, 2, 3]) await wrongFrom(`127.4.0.${n}`, 3);
  } },
  { name: "the owner known from before, after the same crowd", owner: "127.3.0.1", attack: () => wrongFrom("127.3.0.1", 5) },
  { name: "a neighbour counted with the owner, in its third wait", owner: "127.0.0.112", attack: async () => {
    for (let i = 0; i < 14; i++) {
      const r = await form("key=wrong", "127.0.0.112");
      // The first two waits sat out: the third begun, and wrong keys in it.
      if (r.status === 403 && Number(r.headers["retry-after"]) < 4) await sleep(Number(r.headers["retry-after"]) * 1000);
    }
  } },
  { name: "a foreign page's posts from the owner's address", owner: "127.0.0.113",
    attack: () => wrongFrom("127.0.0.113", 50, { Origin: "http://evil.example" }) },
];

test("the right key is taken at the first try whatever came before it: typos, a crowd, a neighbour, a foreign page", async () => {
  for (const row of ATTACKS) {
    await row.attack();
    const res = await form(`key=${k.key}`, row.owner);
    assert.equal(res.status, 204, `${row.name}: ${res.status} ${res.body}`);
    assert.equal(res.headers["retry-after"], undefined, row.name);
    await cookieOf(res);
  }
});
