// SPDX-License-Identifier: MIT
// A neighbour on the board's network against real lighttpd (the shipped
// settings inside a frame with Debian's 10-cgi.conf), in front of the real
// pilot and pages: thousands of connections from one address, each holding
// half a request and trickling it, and bodies nobody asked for on every
// path. The owner's page, key and WebSocket answer throughout.
// ROVER_BUILD names the build, ROVER_EMULATOR what runs its programs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import net from "node:net";
import { boardForSuite } from "./board.mjs";
import { connect, logIn, opens, request as requestOn } from "./client.mjs";

// More than lighttpd's 1024 of before, fewer than the 4096 it holds now:
// the board's firewall lets any one address no more than 64, the rig has
// no firewall (see leaf-rover(7)).
const NEIGHBOUR = 2000;
const FROM = "127.0.0.90";
// lighttpd keeps a request body in memory up to 64 KiB and puts the rest
// in a file of its upload folder, on the board's card.
const SPOOLED = 64 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let board, port;
boardForSuite((staged) => ({ board, port } = staged));

const request = (options) => requestOn(port, options);

// Connections lighttpd has not yet accepted: the accept queue of its
// listening socket, as the kernel counts it (/proc/net/tcp's rx_queue).
function waitingToBeAccepted() {
  const hex = port.toString(16).toUpperCase().padStart(4, "0");
  const line = readFileSync("/proc/net/tcp", "utf8").split("\n")
    .map((l) => l.trim().split(/\s+/))
    .find((f) => f[1] === `0100007F:${hex}` && f[3] === "0A");
  assert.ok(line, "lighttpd's listening socket");
  return parseInt(line[4].split(":")[1], 16);
}

// Polls until what() holds; the deadline only keeps a row that never sees
// it from hanging the suite.
async function until(what, why, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!(await what())) {
    if (Date.now() > deadline) assert.fail(`${why}: not within ${ms / 1000} s`);
    await sleep(50);
  }
}

// n connections from one address, each having sent half a request header.
function halfRequests(n, from) {
  return Promise.all(Array.from({ length: n }, () => new Promise((ok, fail) => {
    const s = net.connect({ host: "127.0.0.1", port, localAddress: from }, () => {
      s.write("GET /cgi-bin/specimen_page HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
      ok(s);
    });
    s.gone = new Promise((end) => s.on("close", end));
    s.on("error", () => {});
    s.once("error", fail);
  })));
}

async function ownerGetsIn(what) {
  const page = await request({ url: "/cgi-bin/specimen_page" });
  assert.equal(page.status, 200, `${what}: the leaf page`);
  assert.match(page.body, /Leaf Recongntion Demo Page!/, `${what}: the leaf page`);
  const cookie = await logIn(board.base, board.key);
  assert.equal(await opens(board.base, { cookie }), 101, `${what}: the WebSocket`);
  // And drives: the seat is taken and the pilot asks the car.
  const c = await connect(board.base, { cookie });
  await c.wait(/^seat free$/, 10000);
  c.send("rover_halt\n");
  await c.wait(/^car rover_halt/, 10000);
  c.ws.close();
  await c.closing;
}

test(`${NEIGHBOUR} connections from one address, each half a request, trickled: the owner's page, key and WebSocket answer; silent, they are dropped`, async () => {
  const held = await halfRequests(NEIGHBOUR, FROM);
  try {
    await until(() => waitingToBeAccepted() === 0, `lighttpd accepts all ${NEIGHBOUR}`);
    await ownerGetsIn("all of them held");
    // A byte on each, as a trickling neighbour sends one: still held, and
    // still the owner answered.
    for (const s of held) s.write("a");
    await ownerGetsIn("all of them trickling");
    assert.equal(held.filter((s) => s.destroyed).length, 0, "lighttpd holds every one it was sent a byte on");
    // Silent, a request still being read is dropped after 10 s (never the
    // minute of lighttpd's default).
    let timer;
    try {
      await Promise.race([Promise.all(held.map((s) => s.gone)), new Promise((_, fail) => {
        timer = setTimeout(() => fail(new Error(`not all of the ${NEIGHBOUR} silent connections were dropped within 45 s`)), 45000);
      })]);
    } finally {
      clearTimeout(timer);
    }
  } finally {
    for (const s of held) s.destroy();
  }
});

test("a WebSocket is held to neither: a driver's beats past 1 KiB, a watcher silent past 10 s, both still heard", async () => {
  const cookie = await logIn(board.base, board.key);
  const driver = await connect(board.base, { cookie });
  const watcher = await connect(board.base, { cookie });
  // Opened with them: the half-sent request lighttpd drops after its 10 s.
  const [yardstick] = await halfRequests(1, FROM);
  await driver.wait(/^seat free$/, 10000);
  driver.send("rover_sunwise\n");
  await driver.wait(/^car rover_sunwise asked$/, 10000);
  let beats = 0;
  let dropped = false;
  yardstick.gone.then(() => { dropped = true; });
  while (!dropped) {
    driver.send("alive\n");
    beats++;
    await sleep(50);
  }
  assert.ok(beats * "alive\n".length > 1024, `${beats} beats, past the 1 KiB a request body may hold`);
  assert.equal(driver.closed, false, "the driver's WebSocket, sending beats throughout");
  assert.equal(watcher.closed, false, "the watcher's, silent but for its answers to pings");
  driver.send("rover_halt\n");
  await watcher.wait(/^car rover_halt/, 10000);
  for (const c of [driver, watcher]) {
    c.ws.close();
    await c.closing;
  }
});

// Every path the board serves or refuses takes at most 1 KiB of body (the
// drive key's POST 16 KiB): a longer one announced is refused at once,
// before a byte of it is sent.
const PATHS = ["/", "/home.html", "/drive.html", "/leaf_photo/0.jpg", "/cgi-bin/specimen_page", "/cgi-bin/greeting_page",
  "/cgi-bin/lamp_probe", "/cgi-bin/state.txt", "/drive", "/camera/stream", "/camera/x", "/nothing.html"];

function announced(url, length) {
  return new Promise((ok, fail) => {
    const s = net.connect({ host: "127.0.0.1", port }, () =>
      s.write(`POST ${url} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: ${length}\r\n\r\n`));
    let got = "";
    s.on("data", (d) => { got += d.toString("latin1"); });
    s.on("error", fail);
    s.on("close", () => ok(Number(got.split(" ")[1])));
  });
}

test("a body of 1,500 MiB announced on every path: 413 before any of it is sent", async () => {
  for (const url of PATHS) assert.equal(await announced(url, 1500 * 1024 * 1024), 413, url);
});

// A body of no stated length, trickled 256 bytes at a time: the answer,
// and how much had gone when it came.
function trickled(url) {
  return new Promise((ok, fail) => {
    let sent = 0;
    let got = "";
    const s = net.connect({ host: "127.0.0.1", port }, () => {
      s.write(`POST ${url} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n`);
      const more = () => {
        if (got || s.destroyed || sent >= 16 * SPOOLED) return;
        sent += 256;
        s.write(`100\r\n${"x".repeat(256)}\r\n`, () => setImmediate(more));
      };
      more();
    });
    s.on("data", (d) => { got += d.toString("latin1"); });
    s.on("error", (e) => (got ? undefined : fail(e)));
    s.on("close", () => ok({ status: Number(got.split(" ")[1]), sent }));
  });
}

test("three bodies trickled to the leaf page without a length: each refused with 413 before lighttpd would keep any on the card", async () => {
  const answers = await Promise.all([1, 2, 3].map(() => trickled("/cgi-bin/specimen_page")));
  for (const { status, sent } of answers) {
    assert.equal(status, 413);
    assert.ok(sent < SPOOLED, `${sent} bytes sent before the 413`);
  }
  const page = await request({ url: "/cgi-bin/specimen_page" });
  assert.equal(page.status, 200, "the page itself still answers");
});
