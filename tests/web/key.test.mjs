// SPDX-License-Identifier: MIT
// The drive key in real lighttpd (the shipped settings and check) in front
// of the real pilot and car programs: who may open /drive and the other
// private paths, the cookie and its token, an Origin's name, the key file
// gone, a renewed key, and what reaches lighttpd's error log. Every
// refusal leaves the car as it was. The back-off is key_backoff.test.mjs's.
// ROVER_BUILD names the build, ROVER_EMULATOR what runs its programs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import http2 from "node:http2";
import path from "node:path";
import { driverOf } from "./board.mjs";
import { connect, logIn } from "./client.mjs";
import { COOKIE, DAY, canonical, keyBoard, now, sleep, tokenAt } from "./key-board.mjs";

let ask, board, key, port;
const k = keyBoard(() => ({ board, ask, key, port } = k));
const { request, form, cookieOf, tryDrive, tokens } = k;

const driver = () => driverOf(board);

// Runs fn while the board's own page holds the car spinning, so that any
// request let through by mistake, which would halt it, shows on the driver.
let spinning = null;
async function carSpinning(fn) {
  let c;
  for (let tries = 0; ; tries++) {
    c = await connect(board.base, { cookie: `${COOKIE}=${tokenAt(key, now())}` });
    const seat = (await c.wait(/^seat /)).text;
    // The greeting repeats the last car line, maybe an earlier spin's.
    await c.wait(/^car /);
    if (seat === "seat free") break;
    c.ws.close();
    await c.closing;
    assert.ok(tries < 50, "the seat never came free");
    await sleep(100);
  }
  c.send("rover_sunwise\n");
  // Held as a page holds a button: heartbeats from the press on. The halt
  // of the row before may still be running (a slow program, under
  // emulation): the motion waits for it, and a holder silent meanwhile
  // would have it swept away by the dead-man before it ran.
  const alive = setInterval(() => c.send("alive\n"), 100);
  try {
    await c.wait(/^car rover_sunwise asked$/, 5000);
    spinning = driver();
    await fn(spinning);
  } finally {
    spinning = null;
    clearInterval(alive);
    c.ws.close();
    await c.closing;
  }
}

// The WebSocket as Chromium opens it over HTTP/2: a CONNECT with
// :protocol websocket and no Upgrade header (h2c here, as lighttpd offers it).
function tryConnectH2(headers) {
  return new Promise((ok, fail) => {
    const session = http2.connect(`http://${board.base}`);
    session.on("error", fail);
    session.on("remoteSettings", (settings) => {
      assert.ok(settings.enableConnectProtocol, "lighttpd offers the extended CONNECT");
      const req = session.request({
        ":method": "CONNECT", ":protocol": "websocket", ":path": "/drive", ":scheme": "http",
        ":authority": board.base, "sec-websocket-version": "13", ...headers,
      });
      req.on("response", (h) => { ok(h[":status"]); req.close(); session.close(); });
      req.on("error", fail);
    });
  });
}

async function refusedLeavingTheCar(what, attempt, want = 403) {
  if (!spinning) return carSpinning(() => refusedLeavingTheCar(what, attempt, want));
  const got = await attempt();
  assert.equal(got, want, `${what}: ${got}`);
  await sleep(50);
  assert.deepEqual(driver(), spinning, `${what}: the car was left as it was`);
}

test("the right key gets 204 and a cookie: HttpOnly, SameSite=Strict, Path=/, 30 days, an HMAC of its issue time, never the key", async () => {
  const asked = now();
  const res = await form(new URLSearchParams({ key }).toString());
  assert.equal(res.status, 204);
  const set = res.headers["set-cookie"];
  assert.equal(set.length, 1);
  const m = set[0].match(new RegExp(`^${COOKIE}=(\\d+)\\.([0-9A-F]{64}); Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict$`));
  assert.ok(m, `Set-Cookie: ${set[0]}`);
  const issued = Number(m[1]);
  assert.ok(issued >= asked && issued <= now(), `issued ${issued}, asked at ${asked}`);
  assert.equal(`${m[1]}.${m[2]}`, tokenAt(key, m[1]));
  assert.ok(!set[0].includes(canonical(key)) && !set[0].includes(key), "the key is not in the cookie");
  assert.equal(res.headers["cache-control"], "no-store");
  tokens.push(`${m[1]}.${m[2]}`);
});

test("GET /drive without an upgrade: 204 with a valid cookie, 403 without; DELETE forgets the cookie", async () => {
  const cookie = await cookieOf(await form(`key=${key}`));
  assert.equal((await request({ headers: { Cookie: cookie } })).status, 204);
  assert.equal((await request({ method: "HEAD", headers: { Cookie: cookie } })).status, 204);
  assert.equal((await request({})).status, 403);
  const foreign = await request({ method: "DELETE", headers: { Cookie: cookie, Origin: "http://evil.example" } });
  assert.equal(foreign.status, 403, "a foreign page cannot make the browser forget");
  assert.equal(foreign.headers["set-cookie"], undefined);
  const gone = await request({ method: "DELETE", headers: { Cookie: cookie } });
  assert.equal(gone.status, 204);
  assert.deepEqual(gone.headers["set-cookie"], [`${COOKIE}=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict`]);
});

test("a key is read as typed on a phone: any case, spaces or hyphens, o for 0 and l for 1", async () => {
  const typed = key.toUpperCase().replace(/-/g, " ").replace(/0/g, "o").replace(/1/g, "l");
  await cookieOf(await form(new URLSearchParams({ key: typed }).toString(), "127.0.0.2"));
  await cookieOf(await form(`key=${canonical(key)}`, "127.0.0.2"));
});

// Cookie sent, Origin sent, Host sent, for the WebSocket at /drive.
const UPGRADES = () => {
  const right = tokenAt(key, now());
  const wrongChar = right.slice(0, -1) + (right.endsWith("A") ? "B" : "A");
  const wrongTime = String(Number(right.split(".")[0]) + 1) + "." + right.split(".")[1];
  return [
    { name: "no cookie", cookie: null },
    { name: "a token with one character of its HMAC changed", cookie: `${COOKIE}=${wrongChar}` },
    { name: "a token with its issue time moved by a second", cookie: `${COOKIE}=${wrongTime}` },
    { name: "a token issued 31 days ago", cookie: `${COOKIE}=${tokenAt(key, now() - 31 * DAY)}` },
    { name: "a token dated 31 days ahead", cookie: `${COOKIE}=${tokenAt(key, now() + 31 * DAY)}` },
    { name: "the key itself as the cookie", cookie: `${COOKIE}=${key}` },
    { name: "the key itself, as compared, as the cookie", cookie: `${COOKIE}=${canonical(key)}` },
    { name: "a right token under another cookie name", cookie: `other=${right}` },
    { name: "a right token made under another key", cookie: `${COOKIE}=${tokenAt("abcd-efgh-jkmn-pqrs-tvwx-yz01-2345", now())}` },
    { name: "a right cookie with a foreign Origin", cookie: `${COOKIE}=${right}`, origin: "http://evil.example" },
    { name: "a right cookie with the board's name over https from another port", cookie: `${COOKIE}=${right}`, origin: `https://127.0.0.1:${port + 1}` },
    // A foreign name in Host is turned away before the key is looked at.
    { name: "the rebinding pair, Host = Origin = a foreign name, no cookie", cookie: null, origin: "http://evil.example", host: "evil.example", refused: 421 },
    { name: "the rebinding pair with a forged token", cookie: `${COOKIE}=${wrongChar}`, origin: "http://evil.example", host: "evil.example", refused: 421 },
    { name: "the rebinding pair with a right token", cookie: `${COOKIE}=${right}`, origin: "http://evil.example", host: "evil.example", refused: 421 },
    // The controls: the same token formula, now, from the board's own page.
    { name: "a token made here for now, from the board's page", cookie: `${COOKIE}=${right}`, want: 101 },
    { name: "a token issued 29 days ago, without Origin", cookie: `${COOKIE}=${tokenAt(key, now() - 29 * DAY)}`, origin: null, want: 101 },
  ];
};

test("the WebSocket opens only with a valid cookie and no foreign Origin; each refusal leaves the car as it was", async () => {
  for (const row of UPGRADES()) {
    const options = { cookie: row.cookie || undefined, host: row.host };
    if (row.origin !== undefined) options.origin = row.origin;
    if (!row.want) {
      await refusedLeavingTheCar(row.name, () => tryDrive(options), row.refused);
      continue;
    }
    // The controls: let in, their halt stops the spinning car.
    await carSpinning(async (before) => {
      assert.equal(await tryDrive(options), row.want, row.name);
      assert.notDeepEqual(driver(), before, `${row.name}: its halt stopped the car`);
    });
  }
});

test("HTTP/2's CONNECT form, with no Upgrade header, is held to the same check", async () => {
  const right = `${COOKIE}=${tokenAt(key, now())}`;
  await refusedLeavingTheCar("h2 CONNECT, no cookie", () => tryConnectH2({ origin: `http://${board.base}` }));
  await refusedLeavingTheCar("h2 CONNECT, a right cookie, a foreign Origin",
    () => tryConnectH2({ origin: "http://evil.example", cookie: right }));
  await refusedLeavingTheCar("h2 CONNECT, the rebinding pair",
    () => tryConnectH2({ ":authority": "evil.example", origin: "http://evil.example" }), 421);
  assert.equal(await tryConnectH2({ origin: `http://${board.base}`, cookie: right }), 200, "h2 CONNECT with a valid cookie opens");
});

// What POST /drive carries, each from an address of its own; none gets a cookie.
const BODIES = () => [
  { name: "no key= field", body: `code=${key}` },
  { name: "an empty key", body: "key=" },
  { name: "no body", body: "" },
  { name: "a wrong key of the right form", body: "key=abcd-efgh-jkmn-pqrs-tvwx-yz01-2345" },
  { name: "the right key with one character more", body: `key=${key}x` },
  { name: "the right key short of its last character", body: `key=${key.slice(0, -1)}` },
  { name: "a key of 10,000 bytes", body: "key=" + "a".repeat(10000) },
  { name: "a key of 10,000 bytes sent in chunks, with no length", body: "key=" + "a".repeat(10000), chunked: true },
  { name: "two key= fields, both right", body: `key=${key}&key=${key}` },
  { name: "the right key and another field", body: `key=${key}&go=1` },
  { name: "the right key as multipart/form-data", type: "multipart/form-data; boundary=b",
    body: `--b\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n--b--\r\n` },
  { name: "the right key as text/plain", type: "text/plain", body: `key=${key}` },
  { name: "the right key in UTF-16", body: Buffer.from(`key=${key}`, "utf16le") },
  { name: "the right key, its escapes broken", body: `key=${key}%2` },
  { name: "the right key with a NUL in it", body: `key=${key}%00` },
  { name: "the right key from a foreign page", body: `key=${key}`, origin: "http://evil.example" },
];
// Which address sent which body, for the log.
const sentFrom = {};

test("POST /drive: every body but one right key= field is refused, gets no cookie, and leaves the car as it was", async () => {
  await carSpinning(() => postRows());
});

async function postRows() {
  let n = 20;
  for (const row of BODIES()) {
    sentFrom[row.name] = `127.0.0.${n}`;
    const headers = { "Content-Type": row.type || "application/x-www-form-urlencoded" };
    if (row.origin) headers.Origin = row.origin;
    if (row.host) headers.Host = row.host;
    if (row.chunked) headers["Transfer-Encoding"] = "chunked";
    const before = driver();
    const res = await request({ method: "POST", headers, body: row.body, from: `127.0.0.${n++}` });
    assert.ok(res.status === 403 || (row.chunked && res.status === 413), `${row.name}: ${res.status} ${res.body}`);
    assert.equal(res.headers["set-cookie"], undefined, `${row.name}: no cookie`);
    assert.deepEqual(driver(), before, `${row.name}: the car was left as it was`);
  }
}

test("a key's body may be 1 KiB and no more: the right key padded with spaces to 1,024 bytes is taken, 1,025 refused for its length", async () => {
  // A form's "+" is a space, and spaces in a key are ignored as the box
  // ignores them: the right key can be made as long as a test likes.
  const padded = (size) => `key=${key}` + "+".repeat(size - `key=${key}`.length);
  assert.equal(padded(1024).length, 1024);
  await cookieOf(await form(padded(1024), "127.0.0.60"));
  const over = await form(padded(1025), "127.0.0.61");
  assert.equal(over.status, 403, `1,025 bytes: ${over.status}`);
  assert.equal(over.headers["set-cookie"], undefined, "1,025 bytes: no cookie");
  const log = readFileSync(path.join(board.root, "lighttpd-error.log"), "utf8").split("\n");
  assert.ok(log.some((l) => /wrong key from 127\.0\.0\.61 \(a body of 1025 bytes;/.test(l)),
    `refused for its length: ${log.filter((l) => l.includes("127.0.0.61")).join(" / ")}`);
});

test("a page at a name with a trailing dot (localhost.): its key's POST and its WebSocket are its own board's", async () => {
  const host = `localhost.:${port}`;
  const res = await form(`key=${key}`, "127.0.0.120");
  const cookie = await cookieOf(res);
  const dotted = await request({ method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded", Host: host, Origin: `http://${host}` },
    body: `key=${key}`, from: "127.0.0.120" });
  assert.equal(dotted.status, 204, `the key from http://${host}: ${dotted.status} ${dotted.body}`);
  await cookieOf(dotted);
  assert.equal((await request({ headers: { Cookie: cookie, Host: host, Origin: `http://${host}` } })).status, 204, "GET /drive");
  assert.equal(await tryDrive({ cookie, host, origin: `http://${host}` }), 101, "the WebSocket");
  const other = await request({ method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded", Host: host, Origin: `http://localhost..:${port}` },
    body: `key=${key}`, from: "127.0.0.120" });
  assert.equal(other.status, 403, "two dots are another name");
});

test("the key file missing or unreadable: 503 for everything, nothing drives; back, the old cookies work again", async () => {
  const cookie = await cookieOf(await form(`key=${key}`, "127.0.0.3"));
  await carSpinning(() => withoutKeyFile(cookie));
  assert.equal((await request({ headers: { Cookie: cookie } })).status, 204);
});

// The spinning car's connection was opened before: what is open stays.
async function withoutKeyFile(cookie) {
  const aside = board.key_file + ".aside";
  renameSync(board.key_file, aside);
  const cases = [
    { name: "missing", lay: () => {} },
    { name: "a directory", lay: () => mkdirSync(board.key_file) },
    { name: "empty", lay: () => writeFileSync(board.key_file, "") },
    { name: "not a key", lay: () => writeFileSync(board.key_file, "hello\n") },
  ];
  try {
    for (const c of cases) {
      rmSync(board.key_file, { recursive: true, force: true });
      c.lay();
      await refusedLeavingTheCar(`key file ${c.name}: the WebSocket`, () => tryDrive({ cookie }), 503);
      await refusedLeavingTheCar(`key file ${c.name}: h2 CONNECT`, () => tryConnectH2({ cookie }), 503);
      assert.equal((await request({ headers: { Cookie: cookie } })).status, 503, `key file ${c.name}: GET`);
      const post = await form(`key=${key}`, "127.0.0.3");
      assert.equal(post.status, 503, `key file ${c.name}: POST`);
      assert.equal(post.headers["set-cookie"], undefined);
      assert.equal((await request({ url: "/camera/stream", headers: { Cookie: cookie } })).status, 503, `key file ${c.name}: the camera`);
    }
  } finally {
    rmSync(board.key_file, { recursive: true, force: true });
    renameSync(aside, board.key_file);
  }
}

test("after leaf-rover-key --new every cookie of the old key is refused, and only the new key gets one", async () => {
  const old = await cookieOf(await form(`key=${key}`, "127.0.0.4"));
  const made = spawnSync(board.key_command, ["--new"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  const fresh = made.stdout.trim();
  assert.match(fresh, /^[0-9a-hjkmnp-tv-z]{4}(-[0-9a-hjkmnp-tv-z]{4}){6}$/);
  assert.notEqual(fresh, key);
  assert.equal(spawnSync(board.key_command, [], { encoding: "utf8" }).stdout.trim(), fresh, "leaf-rover-key prints the new key");
  const staleKey = key;
  key = fresh;
  await refusedLeavingTheCar("a cookie of the old key", () => tryDrive({ cookie: old }));
  // GET /drive tells a cookie of the old key from none at all.
  const stale = await request({ headers: { Cookie: old } });
  assert.equal(stale.status, 403);
  assert.equal(stale.headers["drive-key"], "renewed", "a cookie of the old key: renewed");
  for (const [what, cookie] of [["no cookie", undefined], ["junk", `${COOKIE}=1.AB`], ["a token cut short", old.slice(0, -1)],
    ["an old key's token 31 days old", `${COOKIE}=${tokenAt(staleKey, now() - 31 * DAY)}`]]) {
    const r = await request({ headers: cookie ? { Cookie: cookie } : {} });
    assert.equal(r.status, 403, what);
    assert.equal(r.headers["drive-key"], undefined, `${what}: not told renewed`);
  }
  assert.equal((await request({ headers: { Cookie: old, Origin: "http://evil.example" } })).headers["drive-key"], undefined,
    "not told to a foreign page");
  assert.equal((await form(`key=${staleKey}`, "127.0.0.5")).status, 403, "the old key");
  assert.equal(await tryDrive({ cookie: await cookieOf(await form(`key=${key}`, "127.0.0.5")) }), 101);
});

test("every private path is behind the key; the leaf page, the home page, the drive page and the photos stay open", async () => {
  const cookie = await logIn(board.base, key);
  // The check's own refusal, told from whatever serves the path behind it
  // (the camera's proxy, lighttpd's own 403 or 404) by its words.
  const ours = (r) => r.status === 403 && r.body === "no drive key given in this browser\n";
  for (const url of ["/camera/stream", "/camera/snapshot", "/camera/state", "/camera", "/drive/", "/camera/../drive", "/x/../drive"]) {
    assert.ok(ours(await request({ url })), `${url} without the cookie: refused by the check`);
    assert.ok(!ours(await request({ url, headers: { Cookie: cookie } })), `${url} with the cookie: past the check`);
  }
  // What nothing serves under /camera/ lighttpd refuses before the check.
  for (const url of ["/camera/", "/camera/x"]) {
    assert.equal((await request({ url })).status, 403, `${url} without the cookie`);
  }
  for (const url of ["/", "/home.html", "/drive.html", "/cgi-bin/specimen_page", "/leaf_photo/0.jpg"]) {
    assert.equal((await request({ url })).status, 200, `${url} stays open`);
  }
});

test("lighttpd's error log has each refused key with the client address, and no key or token", () => {
  const log = readFileSync(path.join(board.root, "lighttpd-error.log"), "utf8");
  const lines = log.split("\n").filter((l) => l.includes("leaf-rover drive key:"));
  for (const [name, from] of Object.entries(sentFrom)) {
    const said = lines.filter((l) => l.includes(` ${from} `));
    assert.equal(said.length, 1, `${name}: ${said.join(" / ") || "not logged"}`);
  }
  assert.match(lines.find((l) => l.includes(` ${sentFrom["the right key from a foreign page"]} `)), /refused: sent by a page of another site$/);
  for (const secret of [key, canonical(key), board.key, canonical(board.key), ...tokens, ...tokens.map((t) => t.split(".")[1])]) {
    assert.ok(!log.includes(secret), `the log holds a secret: ${secret}`);
    assert.ok(!log.toLowerCase().includes(secret.toLowerCase()), `the log holds a secret, in another case: ${secret}`);
  }
  assert.ok(!log.includes("a".repeat(100)), "the long key is not in the log");
});
