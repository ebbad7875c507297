// SPDX-License-Identifier: MIT
// `rover-rig key --new` on a running rig, as `leaf-rover-key --new` on the
// board: what the old key opened ends (the WebSockets, the camera's
// streams), the car is halted, and only the new key opens anything again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { connect, logIn } from "./client.mjs";
import { rigDo, startRig, stopRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig("--hold", "23"); });
after(async () => { await stopRig(rig); });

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
