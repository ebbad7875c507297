// SPDX-License-Identifier: MIT
// The web surface through real lighttpd (the shipped settings inside a
// frame with Debian's 10-cgi.conf) in front of the real pilot and pages:
// the headers on every response, the board's own names and no other, what
// runs under /cgi-bin/, and the drive key against abuse short of guessing
// it. Each refusal runs nothing and leaves the car as it was.
// ROVER_BUILD names the build, ROVER_EMULATOR what runs its programs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { driverOf, startBoard } from "./board.mjs";
import { logIn, opens as opensOn, request as requestOn } from "./client.mjs";

const COOKIE = "leaf_rover_drive";
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let ask, board, port;
before(async () => {
  ({ board, ask } = await startBoard());
  port = Number(board.base.split(":")[1]);
});
after(async () => {
  if (!board) return;
  await ask("stop");
  rmSync(board.root, { recursive: true, force: true });
});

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
// error page, without our headers, for any Host.
const DENIED = ["/home.html~", "/x.inc", "/camera/x", "/camera/"];

test("what lighttpd itself denies stays denied, whatever the Host", async () => {
  for (const url of DENIED) {
    for (const host of [`127.0.0.1:${port}`, "evil.example"]) {
      const res = await request({ url, headers: { Host: host } });
      assert.equal(res.status, 403, `${url}, Host ${host}`);
      assert.doesNotMatch(res.body, /Leaf Rover|leaf_rover/, `${url}, Host ${host}`);
    }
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

// Remembered, the locked address's next wrong key after its wait doubles
// it (2 s); forgotten, it would cost nothing, as a first one does.
test("1,200 other addresses each with a wrong key: an address locked before stays locked", async () => {
  const locked = "127.0.0.70";
  for (let i = 0; i < 3; i++) await post("key=wrong", locked);
  assert.equal((await post(`key=${board.key}`, locked)).status, 429);
  let crowd = 0;
  for (let i = 0; i < 1200; i++) {
    const r = await post("key=wrong", `127.2.${Math.floor(i / 250)}.${(i % 250) + 1}`);
    assert.ok(r.status === 403 || r.status === 429, `address ${i}: ${r.status}`);
    if (r.status === 429) crowd++;
  }
  assert.ok(crowd > 100, `past the table's 1000, the rest wait as one (${crowd} refused waiting)`);
  let next = await post("key=wrong", locked);
  while (next.status === 429) {
    await sleep(Number(next.headers["retry-after"]) * 1000);
    next = await post("key=wrong", locked);
  }
  assert.equal(next.status, 403);
  assert.equal(next.headers["retry-after"], "2", "its fourth wrong key in a row: the locked address was remembered");
  await sleep(2000);
  assert.equal((await post(`key=${board.key}`, locked)).status, 204, "its wait over, the right key");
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
