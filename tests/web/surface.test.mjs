// SPDX-License-Identifier: MIT
// The web surface through real lighttpd (the shipped settings inside a
// frame with Debian's 10-cgi.conf) in front of the real pilot and pages:
// the headers on every response, the board's own names and no other, what
// runs under /cgi-bin/, and the drive key against abuse short of guessing
// it. Each refusal runs nothing and leaves the car as it was.
// ROVER_BUILD names the build, ROVER_EMULATOR what runs its programs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, closeSync, existsSync, openSync, readFileSync, rmSync, statSync, writeFileSync, writeSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { boardForSuite, driverOf } from "./board.mjs";
import { logIn, opens as opensOn, request as requestOn } from "./client.mjs";

const COOKIE = "leaf_rover_drive";
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let board, port;
boardForSuite((staged) => ({ board, port } = staged));

const cgi = () => path.join(board.root, "stage", "usr", "lib", "cgi-bin");
const errorLog = () => readFileSync(path.join(board.root, "lighttpd-error.log"), "utf8");

const request = (options) => requestOn(port, options);
const post = (body, from, headers = {}) =>
  request({ method: "POST", url: "/drive", headers: { "Content-Type": "application/x-www-form-urlencoded", ...headers }, body, from });

const opens = (options) => opensOn(board.base, options);

// Every path the board serves or refuses, its own answer status: the
// headers go on each, the pages' programs' and lighttpd's own refusals too.
const PATHS = [
  ["/", 200], ["/home.html", 200], ["/drive.html", 200], ["/leaf_photo/0.jpg", 200],
  ["/cgi-bin/specimen_page", 200], ["/cgi-bin/greeting_page", 200], ["/cgi-bin/lamp_probe", 200],
  ["/drive", 403], ["/camera/stream", 403], ["/cgi-bin/state.txt", 404], ["/nothing.html", 404],
];

test("every response carries the policy, nosniff, no-referrer and DENY; the leaf page's own script alone by its hash", async () => {
  const page = (await request({ url: "/cgi-bin/specimen_page" })).body;
  const inline = page.match(/<script>([\s\S]*?)<\/script>/)[1];
  const { createHash } = await import("node:crypto");
  const hash = createHash("sha256").update(inline).digest("base64");
  const leafPolicy = POLICY.replace("script-src 'self'", `script-src 'sha256-${hash}' 'unsafe-eval'`);
  for (const [url, status] of PATHS) {
    for (const method of ["GET", "HEAD"]) {
      const res = await request({ method, url });
      assert.equal(res.status, status, `${method} ${url}`);
      assert.equal(res.headers["content-security-policy"], url === "/cgi-bin/specimen_page" ? leafPolicy : POLICY, `${method} ${url}`);
      assert.equal(res.headers["x-content-type-options"], "nosniff", `${method} ${url}`);
      assert.equal(res.headers["referrer-policy"], "no-referrer", `${method} ${url}`);
      assert.equal(res.headers["x-frame-options"], "DENY", `${method} ${url}`);
    }
  }
});

test("odd queries on the pages and their parts: the same answer as without, under the same headers", async () => {
  for (const url of ["/drive.html", "/drive.js", "/drive.css", "/home.html", "/cgi-bin/greeting_page"]) {
    const plain = await request({ url });
    for (const query of ["?", "??", "?<script>alert(1)</script>", "?../../etc/passwd", "?a=1&a=2", "?;", "?%ZZ", "?" + "x".repeat(4000)]) {
      const res = await request({ url: url + query });
      assert.equal(res.status, plain.status, `${url}${query.slice(0, 40)}`);
      assert.equal(res.body, plain.body, `${url}${query.slice(0, 40)}`);
      assert.equal(res.headers["content-type"], plain.headers["content-type"], `${url}${query.slice(0, 40)}`);
      assert.equal(res.headers["x-content-type-options"], "nosniff");
      assert.equal(res.headers["content-security-policy"], POLICY);
    }
    // A NUL in the query: lighttpd refuses the request as malformed.
    assert.equal((await request({ url: url + "?%00" })).status, 400, `${url}?%00`);
  }
  // A script and a style sheet are sent as what they are: nosniff holds
  // the browser to the type.
  for (const [url, type] of [["/drive.js", /^(text|application)\/javascript/], ["/drive.css", /^text\/css/]]) {
    const res = await request({ url });
    if (res.status === 200) assert.match(res.headers["content-type"], type, url);
  }
});

// Host headers a browser may send under a rebinding name or a mistake: each
// refused with 421 on every path, whatever the method.
const FOREIGN = () => ["evil.example", `evil.example:${port}`, "127.0.0.1.evil.example", "localhost.evil.example",
  `${os.hostname()}.evil.example`, "evil.local", "10.0.0.99", "[::2]", "[2001:db8::1]", "127.0.0.1.nip.io", "xn--localhost"];
const OWN = () => [`127.0.0.1:${port}`, "127.0.0.1", "127.0.0.2:80", "[::1]:8080", `localhost:${port}`, "LOCALHOST", "localhost.", os.hostname(),
  `${os.hostname()}.local:${port}`];

// lighttpd's own url.access-deny refuses before any script of ours runs
// (Debian's "~" and ".inc", the camera's other names): 403, its fixed
// error page, for any Host, with the headers of lighttpd's own pages.
const DENIED = ["/home.html~", "/x.inc", "/camera/x", "/camera/"];
// lighttpd's fixed error pages load nothing, and may not be framed.
const OWN_PAGE_POLICY = "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

function assertOwnPageHeaders(headers, what) {
  assert.equal(headers["content-security-policy"], OWN_PAGE_POLICY, what);
  assert.equal(headers["x-content-type-options"], "nosniff", what);
  assert.equal(headers["referrer-policy"], "no-referrer", what);
  assert.equal(headers["x-frame-options"], "DENY", what);
}

test("what lighttpd itself denies stays denied, whatever the Host, under headers of its own", async () => {
  for (const url of DENIED) {
    for (const host of [`127.0.0.1:${port}`, "evil.example"]) {
      const res = await request({ url, headers: { Host: host } });
      assert.equal(res.status, 403, `${url}, Host ${host}`);
      assert.doesNotMatch(res.body, /Leaf Rover|leaf_rover/, `${url}, Host ${host}`);
      assertOwnPageHeaders(res.headers, `${url}, Host ${host}`);
    }
  }
});

// Bytes sent as they are on a socket of their own; resolves to the status
// and headers of the answer, once lighttpd has closed the connection.
function raw(bytes) {
  return new Promise((ok, fail) => {
    const s = net.connect({ host: "127.0.0.1", port }, () => s.end(bytes));
    const parts = [];
    s.on("data", (d) => parts.push(d));
    s.on("error", fail);
    s.on("close", () => {
      const [head] = Buffer.concat(parts).toString("latin1").split("\r\n\r\n");
      const [line, ...fields] = head.split("\r\n");
      const headers = Object.fromEntries(fields.map((f) => [f.slice(0, f.indexOf(":")).toLowerCase(), f.slice(f.indexOf(":") + 1).trim()]));
      ok({ status: Number(line.split(" ")[1]), headers });
    });
  });
}

// Requests lighttpd answers by itself before any setting for a path
// applies, each with the status it must give.
const OWN_ANSWERS = () => [
  ["two Host headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.2\r\n\r\n", 400],
  ["no request line", "nonsense\r\n\r\n", 400],
  ["a body longer than any path takes", `POST /cgi-bin/specimen_page HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 1572864000\r\n\r\n`, 413],
  ["a header of 70,000 bytes", `GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ${"a".repeat(70000)}\r\n\r\n`, 431],
  ["a transfer coding lighttpd does not take", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501],
  ["HTTP/1.2", "GET / HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", 505],
  ["HTTP/2 without its preface", "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505],
  ["a denied camera name", "GET /camera/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403],
];

test("lighttpd's own 400, 413, 431, 501, 505 and 403 carry headers: a policy that loads nothing, nosniff, no-referrer, DENY", async () => {
  for (const [name, bytes, status] of OWN_ANSWERS()) {
    const res = await raw(bytes);
    assert.equal(res.status, status, name);
    assertOwnPageHeaders(res.headers, name);
  }
});

test("a range past a file's end: the whole file under the board's headers, never lighttpd's 416 without them", async () => {
  for (const [url, range] of [["/home.html", "bytes=999999-"], ["/leaf_photo/0.jpg", "bytes=999999-"], ["/home.html", "bytes=0-3"]]) {
    const res = await raw(`GET ${url} HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: ${range}\r\nConnection: close\r\n\r\n`);
    assert.equal(res.status, 200, `${url} ${range}`);
    assert.equal(res.headers["content-length"], String(statSync(path.join(board.root, "stage", "usr", "share", "leaf-rover", "www", url)).size), `${url} ${range}`);
    assert.equal(res.headers["content-security-policy"], POLICY, `${url} ${range}`);
  }
});

test("a Host that is not one of the board's names: 421 on every path, nothing run, nothing changed", async () => {
  const before = driverOf(board);
  const cookie = await logIn(board.base, board.key);
  const marker = path.join(board.root, "ran");
  for (const host of FOREIGN()) {
    for (const [url] of PATHS) {
      const res = await request({ url, headers: { Host: host, Cookie: cookie } });
      assert.equal(res.status, 421, `Host ${host}, ${url}`);
      assert.match(res.headers["content-security-policy"] || "", /frame-ancestors 'none'/, `Host ${host}, ${url}: the headers`);
      assert.equal(res.headers["x-content-type-options"], "nosniff", `Host ${host}, ${url}: the headers`);
    }
    const key = await post(`key=${board.key}`, "127.0.0.1", { Host: host });
    assert.equal(key.status, 421, `Host ${host}, the right key`);
    assert.equal(key.headers["set-cookie"], undefined);
    assert.equal(await opens({ cookie, host }), 421, `Host ${host}, the WebSocket with a right cookie`);
    assert.equal(await opens({ cookie, host, origin: `http://${host}` }), 421, `Host ${host}, the rebinding pair`);
  }
  // A Host that is no name at all lighttpd refuses itself.
  assert.equal((await request({ headers: { Host: "localhost:80@evil.example" } })).status, 400);
  assert.ok(!existsSync(marker));
  assert.deepEqual(driverOf(board), before, "the car as it was");
  for (const host of OWN()) {
    assert.equal((await request({ url: "/home.html", headers: { Host: host } })).status, 200, `Host ${host}`);
  }
  assert.equal(await opens({ cookie }), 101, "the board's own name opens the WebSocket");
});

test("a name the admin adds in /etc/leaf-rover/names is answered, without a restart; taken out, refused again", async () => {
  const names = path.join(board.root, "stage", "etc", "leaf-rover", "names");
  const shipped = readFileSync(names, "utf8");
  assert.equal((await request({ headers: { Host: "rover.home.test" } })).status, 421);
  try {
    writeFileSync(names, shipped + "rover.home.test   # the router's name\n");
    let status;
    for (let i = 0; i < 50 && status !== 200; i++, await sleep(100)) status = (await request({ headers: { Host: "Rover.Home.Test:8080" } })).status;
    assert.equal(status, 200, "the added name is answered");
    assert.equal((await request({ headers: { Host: "home.test" } })).status, 421, "its parent domain is not");
  } finally {
    writeFileSync(names, shipped);
  }
  let status;
  for (let i = 0; i < 50 && status !== 421; i++, await sleep(100)) status = (await request({ headers: { Host: "rover.home.test" } })).status;
  assert.equal(status, 421, "taken out, refused again");
});

// Polls the status a Host gets until it is the one wanted; the deadline
// only keeps a row that never sees it from hanging.
async function statusFlips(host, wanted) {
  const deadline = Date.now() + 60000;
  let status;
  while ((status = (await request({ headers: { Host: host } })).status) !== wanted && Date.now() < deadline) await sleep(100);
  return status;
}

test("the names file rewritten in place at the same size: the new name is answered, the old one refused", async () => {
  const names = path.join(board.root, "stage", "etc", "leaf-rover", "names");
  const shipped = readFileSync(names, "utf8");
  const withName = (name) => `${shipped}${name}.home.test\n`;
  try {
    writeFileSync(names, withName("rover-a"));
    assert.equal(await statusFlips("rover-a.home.test", 200), 200, "the first name is answered");
    const before = statSync(names);
    // Over the same bytes, through the same inode, at once: its size and
    // its mtime in whole seconds most likely stay as they were.
    const fd = openSync(names, "r+");
    writeSync(fd, withName("rover-b"), 0);
    closeSync(fd);
    const after = statSync(names);
    assert.equal(after.ino, before.ino, "the same file");
    assert.equal(after.size, before.size, "the same size");
    assert.equal(await statusFlips("rover-b.home.test", 200), 200, "the name written in place is answered");
    assert.equal((await request({ headers: { Host: "rover-a.home.test" } })).status, 421, "the name written over is refused");
  } finally {
    writeFileSync(names, shipped);
  }
});

test("a rebinding page hammering the owner's address: every try refused at the door, the owner's right key still works", async () => {
  const from = "127.0.0.60";
  for (let i = 0; i < 30; i++) {
    const r = await post(`key=wrong-${i}`, from, { Host: "evil.example", Origin: "http://evil.example" });
    assert.equal(r.status, 421);
  }
  const right = await post(`key=${board.key}`, from);
  assert.equal(right.status, 204, `the owner's right key: ${right.status} ${right.body}`);
});

// What sits under /cgi-bin/ beside our pages: none of it is run, whatever
// its mode, and none of it is sent.
test("/cgi-bin/: our three pages run; state.txt, another package's program and every other name answer 404, nothing run", async () => {
  const ran = path.join(board.root, "ran");
  const script = `#!/bin/sh\ntouch ${ran}\nprintf 'Content-Type: text/plain\\n\\n'\nid\n`;
  // state.txt as the recognizer might leave it, made executable.
  const state = path.join(board.root, "run", "state", "state.txt");
  writeFileSync(state, script);
  chmodSync(state, 0o755);
  // Another package's program in the same folder.
  const other = path.join(cgi(), "other-package.cgi");
  writeFileSync(other, script);
  chmodSync(other, 0o755);
  try {
    for (const url of ["/cgi-bin/state.txt", "/cgi-bin/other-package.cgi", "/cgi-bin/%73tate.txt", "/cgi-bin/./state.txt",
      "/cgi-bin/x/../state.txt", "/cgi-bin//state.txt", "/cgi-bin/", "/cgi-bin", "/cgi-bin/specimen_page/", "/cgi-bin/specimen_page/x",
      "/cgi-bin/SPECIMEN_PAGE", "/cgi-bin/specimen_page.cpp", "/cgi-bin/greeting_page%20", "/cgi-bin/rover_halt", "/cgi-bin/../cgi-bin/state.txt"]) {
      for (const method of ["GET", "POST", "HEAD"]) {
        const res = await request({ method, url, body: method === "POST" ? "x=1" : undefined });
        assert.equal(res.status, 404, `${method} ${url}`);
        assert.ok(!res.body.includes("uid="), `${method} ${url}: its output`);
        assert.ok(!res.body.includes("touch"), `${method} ${url}: its source`);
      }
    }
    assert.ok(!existsSync(ran), "nothing under /cgi-bin/ but our pages ran");
    for (const page of ["specimen_page", "greeting_page", "lamp_probe"]) {
      assert.equal((await request({ url: `/cgi-bin/${page}` })).status, 200, page);
    }
    assert.equal(statSync(state).mode & 0o777, 0o755, "state.txt left as it was");
  } finally {
    rmSync(other, { force: true });
    writeFileSync(state, "7\n");
  }
});

test("a junk cookie of the same name before or after the real one: the real one counts", async () => {
  const real = await logIn(board.base, board.key);
  const junk = `${COOKIE}=1.AB`;
  for (const [name, cookie] of [["junk before", `${junk}; ${real}`], ["junk after", `${real}; ${junk}`],
    ["junk on both sides", `${junk}; other=1; ${real}; ${COOKIE}=`], ["twenty junk before", `${Array(20).fill(junk).join("; ")}; ${real}`]]) {
    assert.equal((await request({ url: "/drive", headers: { Cookie: cookie } })).status, 204, `${name}: GET /drive`);
    assert.equal(await opens({ cookie }), 101, `${name}: the WebSocket`);
  }
  assert.equal((await request({ url: "/drive", headers: { Cookie: `${junk}; ${COOKIE}=2.CD` } })).status, 403, "only junk");
  assert.equal(await opens({ cookie: `${junk}; ${COOKIE}=2.CD` }), 403, "only junk: the WebSocket");
});

// Remembered, the waiting address's next wrong key after its wait doubles
// it (2 s); forgotten, it would cost nothing, as a first one does. And
// through it all the right key is taken, from it and from the crowd.
test("1,200 other addresses each with a wrong key: an address waiting before still waits for its wrong keys; the right key is taken from every one", async () => {
  const locked = "127.0.0.70";
  for (let i = 0; i < 3; i++) await post("key=wrong", locked);
  assert.equal((await post("key=wrong", locked)).status, 429);
  let crowd = 0;
  for (let i = 0; i < 1200; i++) {
    const r = await post("key=wrong", `127.2.${Math.floor(i / 250)}.${(i % 250) + 1}`);
    assert.ok(r.status === 403 || r.status === 429, `address ${i}: ${r.status}`);
    if (r.status === 429) crowd++;
  }
  assert.ok(crowd > 100, `past the table's 1000, the rest wait as one (${crowd} refused waiting)`);
  assert.equal((await post(`key=${board.key}`, "127.2.9.1")).status, 204, "a newcomer's right key, the crowd waiting");
  let next = await post("key=wrong", locked);
  while (next.status === 429) {
    await sleep(Number(next.headers["retry-after"]) * 1000);
    next = await post("key=wrong", locked);
  }
  assert.equal(next.status, 403);
  assert.equal(next.headers["retry-after"], "2", "its fourth wrong key in a row: the waiting address was remembered");
  assert.equal((await post(`key=${board.key}`, locked)).status, 204, "in its wait, the right key");
});

test("5 s of wrong keys from one address: the error log grows by a few lines, not megabytes", async () => {
  const from = "127.0.0.80";
  const size = errorLog().length;
  const end = Date.now() + 5000;
  let sent = 0;
  while (Date.now() < end) {
    await Promise.all(Array.from({ length: 8 }, () => post("key=wrong", from)));
    sent += 8;
  }
  const grown = errorLog().slice(size).split("\n").filter((l) => l.includes(from));
  assert.ok(sent > 200, `only ${sent} sent`);
  // 2 free wrong keys, then one line per wait: 1, 2 s (and a 4 s one).
  assert.ok(grown.length <= 5, `${grown.length} lines for ${sent} wrong keys:\n${grown.join("\n")}`);
  assert.ok(errorLog().length - size < 4096, `${errorLog().length - size} bytes`);
});
