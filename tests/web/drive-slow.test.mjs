// SPDX-License-Identifier: MIT
// The drive page over a slow link: a round trip of 160 ms (80 ms each way,
// every byte of the page's own connections held back by a small proxy in
// front of the rig). A release says "Stopping…" until the car confirms,
// never "Not confirmed" when the confirmation comes within 600 ms; quick
// taps on Ahead each land on Ahead and each drive.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { giveKey } from "./rig.mjs";
import {
  AHEAD, HALTED, NOT_CONFIRMED, PRESS, SILENCE, SLACK, driverShows, pageShows, suite, the, touchPad,
} from "./drive-page.mjs";

suite();

const EACH_WAY = 80;
const PHONE = { hasTouch: true, isMobile: true, viewport: { width: 393, height: 851 } };

// A TCP proxy to the rig that delays every chunk, in order, both ways.
async function slowLink(port) {
  const sockets = new Set();
  const server = net.createServer((near) => {
    const far = net.connect(port, "127.0.0.1");
    for (const s of [near, far]) { sockets.add(s); s.on("close", () => sockets.delete(s)); }
    const later = (to) => (chunk) => setTimeout(() => to.writable && to.write(chunk), EACH_WAY);
    near.on("data", later(far));
    far.on("data", later(near));
    const end = (other) => () => setTimeout(() => other.end(), EACH_WAY);
    near.on("end", end(far));
    far.on("end", end(near));
    near.on("error", () => far.destroy());
    far.on("error", () => near.destroy());
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  the.opened.push(() => new Promise((ok) => {
    server.close(ok);
    for (const s of sockets) s.destroy();
  }));
  return `http://127.0.0.1:${server.address().port}`;
}

// Every state the page says, with when, from the page's own clock.
async function watchStates(page) {
  await page.evaluate(() => {
    window.states = [];
    const state = document.getElementById("state");
    const look = () => window.states.push({ at: performance.now(), state: state.textContent });
    new MutationObserver(look).observe(state, { childList: true, characterData: true, subtree: true });
    document.getElementById("pad").addEventListener("pointerdown", (e) => {
      window.states.push({ at: performance.now(), state: "(pressed)", on: e.target.closest("button")?.dataset.command || e.target.id });
    });
    document.getElementById("pad").addEventListener("pointerup", () => window.states.push({ at: performance.now(), state: "(released)" }));
    document.addEventListener("pointerdown", (e) => {
      if (!e.target.closest("#pad")) window.states.push({ at: performance.now(), state: "(pressed)", on: e.target.id || e.target.tagName });
    });
  });
}

test("on a 160 ms link: a release says Stopping… until the car confirms, never Not confirmed; six quick taps drive six times", async () => {
  const base = await slowLink(Number(new URL(the.rig.base).port));
  const context = await the.browser.newContext(PHONE);
  the.opened.push(() => context.close());
  await giveKey(context, the.rig);
  const page = await context.newPage();
  // What the car said to this page, line by line.
  const heard = [];
  page.on("websocket", (ws) => ws.on("framereceived", (f) => heard.push(...String(f.payload).split("\n").filter(Boolean))));
  await page.goto(`${base}/drive.html`);
  await pageShows(page, { state: "Stopped", seat: /^Nobody has the car/ }, 10000, "ready over the slow link");
  await watchStates(page);
  const { at, touch } = await touchPad(context, page);
  const ahead = await at("rover_ahead", 1);
  // Holds: each held until the car moves, then let go.
  const holds = [];
  for (let i = 0; i < 5; i++) {
    await touch("touchStart", [ahead]);
    await driverShows(AHEAD, PRESS, "pressed");
    await pageShows(page, { state: "Moving (ahead)" }, 2000, "moving");
    const from = await page.evaluate(() => window.states.length);
    await touch("touchEnd", []);
    await driverShows(HALTED, SILENCE + SLACK, "released");
    await pageShows(page, { state: "Stopped", detail: "You let go." }, 2000, "stopped");
    const seen = (await page.evaluate(() => window.states)).slice(from);
    const released = seen.find((s) => s.state === "(released)").at;
    const stopping = seen.find((s) => s.state === "Stopping…");
    const stopped = seen.find((s) => s.state === "Stopped");
    holds.push([stopping ? Math.round(stopping.at - released) : null, Math.round(stopped.at - released)]);
    await new Promise((r) => setTimeout(r, 300));
  }
  console.log(`# 160 ms link, release to (Stopping…, Stopped) in ms: ${holds.map((h) => `(${h.join(", ")})`).join(" ")}`);
  // Six quick taps, each shorter than the round trip.
  const from = await page.evaluate(() => window.states.length);
  const heardFrom = heard.length;
  let moves = 0;
  for (let i = 0; i < 6; i++) {
    await touch("touchStart", [ahead]);
    await new Promise((r) => setTimeout(r, 120));
    await touch("touchEnd", []);
    await new Promise((r) => setTimeout(r, 180));
  }
  await pageShows(page, { state: "Stopped" }, 3000, "the taps over");
  const seen = (await page.evaluate(() => window.states)).slice(from);
  moves = seen.filter((s) => s.state.startsWith("Moving")).length;
  const taps = seen.filter((s) => s.state === "(pressed)").map((s) => s.on);
  console.log(`# 160 ms link, six quick taps: on ${taps.join(" ")}; the page showed Moving ${moves} times`);
  assert.deepEqual(taps, Array(6).fill("rover_ahead"), "where the taps landed");
  await new Promise((r) => setTimeout(r, 500));
  const drove = heard.slice(heardFrom).filter((l) => l.startsWith("car rover_ahead ")).length;
  console.log(`# 160 ms link, six quick taps: the car said it went ahead ${drove} times`);
  assert.equal(drove, 6, `the car's lines: ${heard.slice(heardFrom).filter((l) => l.startsWith("car")).join(" | ")}`);
  const all = (await page.evaluate(() => window.states)).map((s) => s.state);
  assert.ok(!all.includes(NOT_CONFIRMED), `Not confirmed was said: ${all.join(" | ")}`);
  assert.ok(holds.every(([stopping]) => stopping !== null), "Stopping… was said on each release");
  await driverShows(HALTED, SILENCE + SLACK, "halted after the taps");
});
