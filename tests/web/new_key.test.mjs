// SPDX-License-Identifier: MIT
// `rover-rig key --new` on a running rig, as `leaf-rover-key --new` on the
// board: what the old key opened ends (the WebSockets, the camera's
// streams), the car is halted, and only the new key opens anything again;
// a page driving then says the key was renewed.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { connect, logIn } from "./client.mjs";
import { rigDo } from "./rig.mjs";
import { HALTED, SILENCE, SLACK, TELL, driverShows, drivePage, holdAhead, pageShows, shows, suite, the } from "./drive-page.mjs";

suite();

// The camera's live stream, read as it comes: resolves `ended` when the
// response ends or breaks, and counts its bytes.
function stream(host, cookie) {
  const s = { bytes: 0 };
  s.ended = new Promise((ok, fail) => {
    const req = http.get(`http://${host}/camera/stream`, { headers: { Cookie: cookie }, agent: false }, (res) => {
      s.status = res.statusCode;
      res.on("data", (d) => { s.bytes += d.length; });
      res.on("end", ok);
      res.on("error", ok);
      res.on("close", ok);
    });
    req.on("error", (e) => (s.status ? ok() : fail(e)));
  });
  return s;
}

const within = (promise, ms, what) => Promise.race([promise,
  new Promise((_, fail) => setTimeout(() => fail(new Error(`${what} did not happen within ${ms} ms`)), ms).unref())]);

test("a new key ends the WebSockets and the camera streams opened with the old one, and the old cookie opens nothing", async () => {
  const rig = the.rig;
  const host = rig.base.replace("http://", "");
  const cookie = await logIn(host, rig.key);
  const sockets = [await connect(host, { cookie }), await connect(host, { cookie })];
  for (const c of sockets) await c.wait(/^seat /);
  const views = [stream(host, cookie), stream(host, cookie)];
  await new Promise((r) => setTimeout(r, 1500));
  for (const v of views) assert.ok(v.status === 200 && v.bytes > 0, `the stream runs: ${v.status} ${v.bytes}`);
  const fresh = rigDo("key", "--new").trim();
  assert.notEqual(fresh, rig.key);
  for (const [i, c] of sockets.entries()) await within(c.closing, 5000, `WebSocket ${i} closed`);
  for (const [i, v] of views.entries()) await within(v.ended, 5000, `stream ${i} ended`);
  // The old cookie opens neither again; the new key does.
  await assert.rejects(connect(host, { cookie }), (e) => e.status === 403);
  const old = stream(host, cookie);
  await old.ended;
  assert.equal(old.status, 403);
  const renewed = await logIn(host, fresh);
  let c;
  for (let i = 0; !c && i < 50; i++) {
    c = await connect(host, { cookie: renewed }).catch(() => null);
    if (!c) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(c, "the new key's cookie opens the WebSocket");
  await c.wait(/^seat /);
  c.ws.close();
  await c.closing;
});

const RENEWED = "The car's drive key was renewed: scan the new code or type the new key.";
const ALL = ["rover_ahead", "rover_astern", "rover_halt", "rover_portside", "rover_starboard", "rover_sunwise", "rover_widdershins"];

// What was said on the way (the pilot shutting down) is not what stays:
// the page ends on the one sentence that says what to do now.
test("the key renewed while a page drives: the car stops, and the page says the key was renewed, nothing older", async () => {
  the.rig.key = rigDo("key").trim();
  const held = await drivePage();
  const { page, sent } = held;
  await holdAhead(held);
  // The pilot's restart ends the page's socket; its next look at the key
  // is refused as renewed, which is what the page then says.
  const refused = page.waitForResponse((r) => r.url().endsWith("/drive") && r.request().method() === "GET"
    && r.status() === 403 && r.headers()["drive-key"] === "renewed", { timeout: 8000 });
  const fresh = rigDo("key", "--new").trim();
  assert.notEqual(fresh, the.rig.key);
  await driverShows(HALTED, SILENCE + SLACK, "the car halted by the new key");
  await refused;
  await pageShows(page, { state: "Not connected", detail: RENEWED, seat: "", notice: "", pressed: /^$/ }, TELL, "renewed said");
  assert.deepEqual((await shows(page)).disabled.sort(), ALL, "the whole pad greyed out");
  const words = await page.evaluate(() => document.getElementById("drive-page").innerText);
  for (const old of ["This browser needs the drive key.", "shutting down", "Moving"]) {
    assert.ok(!words.includes(old), `the page still says ${JSON.stringify(old)}: ${words}`);
  }
  assert.equal(await page.isVisible("#key-input"), true, "the key box shown");
  await page.mouse.up();
  const after = sent.length;
  // The new key typed in the box drives again, after a new press.
  the.rig.key = fresh;
  await page.fill("#key-input", fresh);
  await page.click("#key-give");
  await pageShows(page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "the new key connects");
  assert.deepEqual(sent.slice(after), [], "the finger lifted while the key was renewed sent nothing");
  await holdAhead(held);
  await page.mouse.up();
  await driverShows(HALTED, SILENCE + SLACK, "released");
});
