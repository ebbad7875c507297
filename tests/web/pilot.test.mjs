// SPDX-License-Identifier: MIT
// The drive path end to end: WebSocket clients through lighttpd (the
// shipped settings: mod_wstunnel behind the drive key's check) to the real
// pilot, which runs the real car programs against the stand-in driver.
// Every client holds the cookie the board's drive key gets.
// ROVER_BUILD names the build, ROVER_EMULATOR what runs its programs.
import { after, before, test as nodeTest } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { ATTRIBUTES, EMULATOR, driverOf, startBoard } from "./board.mjs";
import { connect as connectTo, logIn } from "./client.mjs";

// How late a deadline may land: the emulator starts each program slowly.
const SLACK = EMULATOR ? 1500 : 250;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A hang fails its own test in seconds, not the suite at CTest's limit.
const test = (name, fn) => nodeTest(name, { timeout: EMULATOR ? 60000 : 20000 }, fn);

let ask, board, cookie;
const traces = [];

before(async () => {
  ({ board, ask } = await startBoard());
  traces.push(board.trace);
  cookie = await logIn(board.base, board.key);
});

after(async () => {
  if (!board) return;
  const { status } = await ask("stop");
  assert.equal(status, 0, "the pilot ends normally on SIGTERM");
  assert.deepEqual(driver(), finalState("rover_halt"), "the pilot halts the car before it exits");
  rmSync(board.root, { recursive: true, force: true });
});

const driver = () => driverOf(board);

// What each attribute holds after the program's writes.
function finalState(program) {
  const state = {};
  for (const [a, hex] of board.expected[program]) state[a] = hex;
  return Object.fromEntries(ATTRIBUTES.map((a) => [a, state[a]]));
}

const connect = (options) => connectTo(board.base, { cookie, ...options });

// A connection that only watches, its greeting (seat, last command) read.
async function watch() {
  const c = await connect();
  await c.wait(/^seat /);
  await c.wait(/^car /);
  return c;
}

// A halt from a connection that holds no seat: it stops the car and takes
// no seat. Its own car line also says that any earlier halt has ended.
async function haltAsViewer() {
  const c = await watch();
  c.send("rover_halt\n");
  await c.wait(/^car rover_halt viewer$/, 2000 + SLACK);
  return c;
}

// A connection that holds the seat: waits for the last driver to be gone.
async function takeSeat(command = "rover_ahead") {
  for (let tries = 0; tries < 50; tries++) {
    const c = await connect();
    const first = await c.wait(/^seat /);
    if (first.text === "seat free") {
      c.send(command + "\n");
      await c.wait(/^seat yours$/);
      await c.wait(new RegExp(`^car ${command} asked$`), 2000 + SLACK);
      return c;
    }
    c.ws.close();
    await c.closing;
    await sleep(50);
  }
  assert.fail("the seat never came free");
}

async function leave(c) {
  c.ws.close();
  await c.closing;
}

for (const program of ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard",
  "rover_halt", "rover_sunwise", "rover_widdershins"]) {
  test(`${program} from the browser lands on the driver as the program writes it`, async () => {
    const c = program === "rover_halt" ? await haltAsViewer() : await takeSeat(program);
    assert.deepEqual(driver(), finalState(program));
    await leave(c);
  });
}

test("alive keeps a motion going; silence stops it within the timeout", async () => {
  const c = await takeSeat("rover_sunwise");
  let last = Date.now();
  const until = last + 1500;
  while (Date.now() < until) {
    c.send("alive\n");
    last = Date.now();
    await sleep(100);
    assert.deepEqual(driver(), finalState("rover_sunwise"), "stopped while heartbeats came");
  }
  const halt = await c.wait(/^car rover_halt silence$/, board.silence + SLACK + 1000);
  const late = halt.at - last;
  assert.ok(late >= board.silence && late <= board.silence + SLACK, `halted ${late} ms after the last message`);
  assert.deepEqual(driver(), finalState("rover_halt"));
  await leave(c);
});

test("a closed connection stops the car at once", async () => {
  const watcher = await watch();
  const c = await takeSeat("rover_ahead");
  watcher.forget();
  c.send("alive\n");
  const closedAt = Date.now();
  await leave(c);
  const halt = await watcher.wait(/^car rover_halt closed$/, SLACK + 1000, closedAt);
  assert.ok(halt.at - closedAt < board.silence, `halted ${halt.at - closedAt} ms after the close, not by silence`);
  assert.deepEqual(driver(), finalState("rover_halt"));
  await leave(watcher);
});

test("a second connection gets the state but not the seat", async () => {
  const a = await takeSeat("rover_portside");
  const b = await connect();
  assert.equal((await b.wait(/^seat /)).text, "seat taken");
  assert.equal((await b.wait(/^car /)).text, "car rover_portside asked");
  b.send("rover_astern\n");
  await b.wait(/^refused seat-taken$/);
  a.send("alive\n");
  assert.deepEqual(driver(), finalState("rover_portside"));
  await leave(a);
  await b.wait(/^car rover_halt closed$/);
  await leave(b);
});

test("the seat passes on after its holder goes silent", async () => {
  const a = await takeSeat("rover_ahead");
  const sent = a.lastSent;
  const b = await connect();
  await a.wait(/^car rover_halt silence$/, board.silence + SLACK + 1000);
  const lost = await a.wait(/^seat lost$/, board.silence + board.seat + SLACK + 1000);
  const late = lost.at - sent;
  assert.ok(late >= board.silence + board.seat && late <= board.silence + board.seat + SLACK,
    `seat lost ${late} ms after the last message`);
  await b.wait(/^seat free$/);
  b.send("rover_starboard\n");
  await b.wait(/^seat yours$/);
  await b.wait(/^car rover_starboard asked$/, 2000 + SLACK);
  assert.deepEqual(driver(), finalState("rover_starboard"));
  a.send("rover_astern\n");
  await a.wait(/^refused seat-taken$/);
  await leave(a);
  await leave(b);
});

// Origin sent, Host sent (default: the address dialled), whether lighttpd lets it in.
const ORIGINS = [
  { origin: "http://evil.example", allowed: false },
  { origin: "http://127.0.0.1", allowed: false },
  { origin: "ORIGIN.evil.example", allowed: false },
  { origin: "null", allowed: false },
  { origin: "ORIGIN", host: "board.example", allowed: false },
  { origin: "http://board.example", host: "board.example", allowed: true },
  { origin: "https://ORIGIN", allowed: true },
  { origin: null, allowed: true },
];

test("only pages of the board itself may open /drive", async () => {
  // A halted car, with any earlier holder gone and the halt its close
  // starts written to the end, so that nothing else touches the driver.
  await leave(await haltAsViewer());
  for (const row of ORIGINS) {
    const origin = row.origin && row.origin.replace("ORIGIN", `http://${board.base}`).replace("https://http://", "https://");
    const what = `Origin ${origin}, Host ${row.host || board.base}`;
    const before = driver();
    let c;
    try {
      c = await connect({ origin, host: row.host });
    } catch (e) {
      assert.ok(!row.allowed, `${what}: refused (${e.message})`);
      assert.equal(e.status, 403, `${what}: refused with 403`);
      continue;
    }
    assert.ok(row.allowed, `${what}: let in`);
    await c.wait(/^seat /);
    await leave(c);
    assert.deepEqual(driver(), before);
  }
});

test("a browser killed while holding a button stops the car", async () => {
  const watcher = await watch();
  const holder = spawn(process.execPath, ["--input-type=module", "-e", `
    import WebSocket from ${JSON.stringify(path.join(path.dirname(fileURLToPath(import.meta.url)), "ws.mjs"))};
    const ws = new WebSocket("ws://${board.base}/drive", { origin: "http://${board.base}", headers: { Cookie: ${JSON.stringify(cookie)} } });
    ws.on("open", () => { ws.send("rover_astern\\n"); setInterval(() => ws.send("alive\\n"), 100); });
    ws.on("message", (m) => { if (m.toString().includes("car rover_astern asked")) console.log("holding"); });
  `], { stdio: ["ignore", "pipe", "inherit"] });
  let killedAt;
  try {
    await new Promise((ok, fail) => {
      holder.stdout.on("data", (d) => d.toString().includes("holding") && ok());
      holder.on("exit", (code) => fail(new Error(`the holding browser ended (${code}) before it held`)));
      setTimeout(() => fail(new Error("the holding browser never held")), 2000 + SLACK);
    });
    assert.deepEqual(driver(), finalState("rover_astern"));
  } finally {
    killedAt = Date.now();
    holder.kill("SIGKILL");
  }
  const halt = await watcher.wait(/^car rover_halt (closed|silence)$/, board.silence + SLACK + 1000, killedAt);
  assert.ok(halt.at - killedAt <= board.silence + SLACK, `halted ${halt.at - killedAt} ms after the kill`);
  assert.deepEqual(driver(), finalState("rover_halt"));
  await leave(watcher);
});

test("a pilot killed with SIGKILL leaves the car as it was; started again, it halts it", async () => {
  const c = await takeSeat("rover_widdershins");
  c.send("alive\n");
  await ask("kill");
  await c.closing;
  await sleep(board.silence + 200);
  assert.deepEqual(driver(), finalState("rover_widdershins"), "nothing else stops a car once the pilot is gone");
  const { trace } = await ask("start");
  traces.push(trace);
  const fresh = await connect();
  await fresh.wait(/^seat free$/);
  await fresh.wait(/^car rover_halt start$/, 2000 + SLACK);
  assert.deepEqual(driver(), finalState("rover_halt"), "halted by the new pilot as it started");
  await leave(fresh);
});

test("the driver gone while driving: the can't open lines reach the browser, the pilot goes on", async () => {
  const c = await takeSeat("rover_ahead");
  const saved = driver();
  for (const a of ATTRIBUTES) rmSync(path.join(board.driver, a));
  c.send("rover_portside\n");
  await c.wait(/^car rover_portside asked$/, 2000 + SLACK);
  const reports = c.lines.filter((l) => l.text.startsWith("driver ")).map((l) => l.text);
  assert.deepEqual(reports, ["value", "pwm2_speed", "pwm1_speed", "pwm4_speed", "pwm3_speed"]
    .map((a) => `driver rover_portside: can't open ${a}`));
  for (const a of ATTRIBUTES) writeFileSync(path.join(board.driver, a), Buffer.from(saved[a], "hex"));
  c.send("rover_astern\n");
  await c.wait(/^car rover_astern asked$/, 2000 + SLACK);
  assert.deepEqual(driver(), finalState("rover_astern"));
  await leave(c);
});

// What is sent after taking the seat with a motion, and the reason given.
const BAD_INPUT = [
  { name: "an unknown word", send: "rover_fly\n", reason: "unknown-word" },
  { name: "an empty line", send: "\n", reason: "unknown-word" },
  { name: "a word that only starts like a command", send: "rover_ahead_now\n", reason: "unknown-word" },
  { name: "64 bytes, not a word", send: "x".repeat(64) + "\n", reason: "unknown-word" },
  { name: "a line of 65 bytes", send: "x".repeat(65), reason: "line-too-long" },
  { name: "a line far too long", send: "rover_ahead ".repeat(200), reason: "line-too-long" },
  { name: "a NUL byte", send: "rover_ahead\u0000\n", reason: "control-byte" },
  { name: "a carriage return", send: "rover_ahead\r\n", reason: "control-byte" },
  { name: "an escape byte", send: "\u001b[Arover_ahead\n", reason: "control-byte" },
  { name: "a flood of heartbeats", send: "alive\n".repeat(60), reason: "flood" },
  { name: "a path for a word", send: "../../bin/sh\n", reason: "unknown-word" },
  { name: "a command with a trailing space", send: "rover_ahead \n", reason: "unknown-word" },
  { name: "the start of a command", send: "rover_a\n", reason: "unknown-word" },
];

for (const row of BAD_INPUT) {
  test(`bad input, ${row.name}: a clear line, the car halted, that connection closed`, async () => {
    const watcher = await watch();
    const c = await takeSeat("rover_starboard");
    c.send(row.send);
    await c.wait(new RegExp(`^error ${row.reason}$`));
    await c.closing;
    await watcher.wait(/^car rover_halt bad-input$/, 2000 + SLACK, c.lastSent);
    assert.deepEqual(driver(), finalState("rover_halt"));
    await leave(watcher);
  });
}

test("bad input from a watcher halts the car too, and the pilot serves on", async () => {
  const driving = await takeSeat("rover_ahead");
  const w = await connect();
  w.send("rm -rf /\n");
  await w.wait(/^error unknown-word$/);
  await driving.wait(/^car rover_halt bad-input$/, 2000 + SLACK, w.lastSent);
  assert.equal(driving.closed, false, "the driver's own connection stays");
  driving.send("rover_astern\n");
  await driving.wait(/^car rover_astern asked$/, 2000 + SLACK);
  assert.deepEqual(driver(), finalState("rover_astern"));
  await leave(driving);
});

test("the pilot beats while a connection is open", async () => {
  const c = await watch();
  const from = Date.now();
  await sleep(1100);
  const beats = c.lines.filter((l) => l.text === "beat" && l.at >= from).length;
  assert.ok(beats >= 3 && beats <= 5, `${beats} beats in 1.1 s at one per 250 ms`);
  await leave(c);
});

test("a watcher's halt stops the car for everyone; the holder's heartbeats do not restart it", async () => {
  const holder = await takeSeat("rover_ahead");
  const w = await watch();
  holder.forget();
  w.send("rover_halt\n");
  await holder.wait(/^car rover_halt viewer$/, 2000 + SLACK);
  await w.wait(/^car rover_halt viewer$/, 2000 + SLACK);
  for (let i = 0; i < 5; i++) { holder.send("alive\n"); await sleep(100); }
  assert.deepEqual(driver(), finalState("rover_halt"), "heartbeats after a watcher's halt do not drive");
  assert.ok(!w.lines.some((l) => l.text === "seat yours"), "the watcher's halt took no seat");
  w.send("rover_astern\n");
  await w.wait(/^refused seat-taken$/);
  holder.send("rover_astern\n");
  await holder.wait(/^car rover_astern asked$/, 2000 + SLACK);
  assert.deepEqual(driver(), finalState("rover_astern"), "a new press drives again");
  await leave(holder);
  await w.wait(/^car rover_halt closed$/, 2000 + SLACK);
  await leave(w);
});

test("a halt on a free seat stops the car and leaves the seat free", async () => {
  const c = await haltAsViewer();
  assert.ok(!c.lines.some((l) => l.text === "seat yours"), "no seat for a halt");
  const d = await connect();
  assert.equal((await d.wait(/^seat /)).text, "seat free");
  await leave(c);
  await leave(d);
});

test("the holder lets go: everyone hears when the seat frees; a new press keeps it", async () => {
  const holder = await takeSeat("rover_portside");
  // Held while the watcher comes, however long that takes: no silence
  // lets go of the seat before the holder does.
  const holding = setInterval(() => holder.send("alive\n"), 100);
  const w = await watch();
  clearInterval(holding);
  holder.send("rover_halt\n");
  const frees = await w.wait(/^seat frees \d+$/, 2000 + SLACK);
  assert.equal(frees.text, `seat frees ${board.seat}`);
  await holder.wait(/^seat frees /);
  holder.send("rover_ahead\n");
  await holder.wait(/^seat yours$/, 1000);
  await w.wait(/^seat taken$/, 1000);
  // Only the countdown of the halt below is timed.
  w.forget();
  holder.send("rover_halt\n");
  await w.wait(/^seat frees \d+$/, 2000 + SLACK);
  const free = await w.wait(/^seat free$/, board.seat + SLACK + 1000);
  // The countdown begins once the press has come, after it was sent:
  // however late either line arrives, the seat is free no sooner.
  const after = free.at - holder.lastSent;
  assert.ok(after >= board.seat, `seat free ${after} ms after the press that began the countdown`);
  await holder.wait(/^seat lost$/);
  await leave(holder);
  await leave(w);
});

test("the watcher's heartbeats do not keep the holder's motion", async () => {
  const holder = await takeSeat("rover_ahead");
  const w = await watch();
  const sent = holder.lastSent;
  // The heartbeats end with the wait, whether the halt came or not: a halt
  // that never comes fails this test, it does not keep the suite running.
  let waiting = true;
  const heartbeats = (async () => { while (waiting) { w.send("alive\n"); await sleep(100); } })();
  let halt;
  try {
    halt = await holder.wait(/^car rover_halt silence$/, board.silence + SLACK + 1000);
  } finally {
    waiting = false;
    await heartbeats;
  }
  assert.ok(halt.at - sent >= board.silence, `halted ${halt.at - sent} ms after the holder's last line`);
  assert.deepEqual(driver(), finalState("rover_halt"));
  await leave(holder);
  await leave(w);
});

test("SIGTERM while moving: the last the browser hears is the halt", async () => {
  const c = await takeSeat("rover_starboard");
  c.send("alive\n");
  const { status } = await ask("term");
  assert.equal(status, 0, "the pilot ends normally");
  await c.closing;
  const cars = c.lines.filter((l) => l.text.startsWith("car "));
  assert.equal(cars.at(-1).text, "car rover_halt stop");
  assert.deepEqual(driver(), finalState("rover_halt"));
  const { trace } = await ask("start");
  traces.push(trace);
  const fresh = await connect();
  await fresh.wait(/^car rover_halt start$/, 2000 + SLACK);
  await leave(fresh);
});

test("the holder leaves: watchers hear that the seat is free", async () => {
  const holder = await takeSeat("rover_sunwise");
  const w = await watch();
  await leave(holder);
  await w.wait(/^car rover_halt closed$/, 2000 + SLACK);
  await w.wait(/^seat free$/);
  await leave(w);
});

test("a burst of 20 commands ending in a halt: a few runs, the car halted", async () => {
  const holder = await takeSeat("rover_ahead");
  const w = await watch();
  const motions = ["rover_astern", "rover_portside", "rover_starboard", "rover_sunwise", "rover_widdershins"];
  const burst = Array.from({ length: 19 }, (_, k) => motions[k % motions.length]).concat("rover_halt");
  holder.send(burst.map((b) => b + "\n").join(""));
  await w.wait(/^car rover_halt asked$/, 2000 + SLACK);
  await sleep(200);
  const cars = w.lines.filter((l) => l.text.startsWith("car ") && l.at >= holder.lastSent).map((l) => l.text);
  assert.ok(cars.length <= 3, `runs: ${cars}`);
  assert.equal(cars.at(-1), "car rover_halt asked");
  assert.deepEqual(driver(), finalState("rover_halt"));
  await leave(holder);
  await leave(w);
});

// The pilot's table: 64 connections, one holding the seat.
const TABLE = 64;

test("64 pages, one driving: none dropped, all hear the car; the 64th's Stop halts; a 65th is turned away, told, and its Stop halts", async () => {
  const holder = await takeSeat("rover_ahead");
  // The holder holds its button throughout, as a page does.
  const holding = setInterval(() => holder.send("alive\n"), 100);
  const pages = [holder];
  try {
    for (let k = 1; k < TABLE; k++) pages.push(await watch());
    for (const c of pages) await c.wait(new RegExp(`^watching ${TABLE}$`), 5000 + SLACK);
    const everyone = async (re) => { for (const c of pages) await c.wait(re, 2000 + SLACK); };
    holder.send("rover_astern\n");
    await everyone(/^car rover_astern asked$/);
    assert.deepEqual(driver(), finalState("rover_astern"));
    pages.at(-1).send("rover_halt\n");
    await everyone(/^car rover_halt viewer$/);
    assert.deepEqual(driver(), finalState("rover_halt"));
    holder.send("rover_ahead\n");
    await everyone(/^car rover_ahead asked$/);
    assert.deepEqual(driver(), finalState("rover_ahead"));
    const late = await connect();
    await late.wait(/^error busy$/);
    late.send("rover_halt\n");
    await late.closing;
    await everyone(/^car rover_halt viewer$/);
    assert.deepEqual(driver(), finalState("rover_halt"));
    assert.deepEqual(late.lines.map((l) => l.text), ["error busy"], "told it is turned away, and nothing else");
    for (const c of pages) {
      assert.ok(!c.closed, "none of the 64 dropped");
      assert.ok(!c.lines.some((l) => l.text === "error busy" || l.text === `watching ${TABLE + 1}`), "none told of the 65th");
    }
  } finally {
    clearInterval(holding);
    for (const c of pages) await leave(c);
  }
});

test("the pilot never started anything but the seven programs, bare", async () => {
  const names = Object.keys(board.expected);
  let started = 0;
  for (const trace of traces) {
    const first = new Map();
    for (const line of readFileSync(trace, "utf8").split("\n")) {
      // The call as made; under load strace may print its result on a line
      // of its own ("<unfinished ...>", then "resumed").
      const m = line.match(/^(\d+) +execve\("([^"]*)", (\[.*?\]), .*?\/\* (\d+) vars? \*\//);
      if (m && !first.has(m[1])) first.set(m[1], { path: m[2], argv: m[3], vars: Number(m[4]) });
    }
    const [pilot, ...children] = [...first.values()];
    assert.ok(pilot, `${trace} shows the pilot starting`);
    for (const c of children) {
      started++;
      assert.equal(path.dirname(c.path), board.programs, `started ${c.path}`);
      assert.ok(names.includes(path.basename(c.path)), `started ${c.path}`);
      assert.equal(c.argv, JSON.stringify([c.path]), `${c.path} gets no arguments`);
      assert.equal(c.vars, 0, `${c.path} gets an empty environment`);
    }
  }
  assert.ok(started >= 30, `only ${started} programs started`);
});
