// SPDX-License-Identifier: MIT
// What the drive page's browser suites share: one rig and one Chromium per
// test file, the stand-in driver's files read directly, what the page
// shows, and the ways a test presses the pad.
import { after, afterEach, before } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";
import { artifacts, chromiumOptions, closeAndStop, giveKey, launch, startRig, stopRig, top } from "./rig.mjs";

export const launchServer = () => chromium.launchServer(chromiumOptions());

// The dead-man's timeout, and how late the stop may come on a busy PC (the
// last heartbeat may have gone out up to 100 ms before the person left; on
// two cores Chromium, lighttpd and the rig take turns). The pilot suite
// holds the stops to the tighter windows.
export const SILENCE = 500;
export const SLACK = 1000;
// How soon the page must say what it knows after a fault.
export const TELL = 1000;
// The rig's watchdog on its pilot, as the board's unit has it.
export const WATCHDOG = 1000;
// How long a press may take to reach the driver: a figure of the
// benchmark, not a promise of the car, so only a bound on a stuck press.
export const PRESS = 8000;
// What the driver holds: each attribute's text up to its first zero byte.
export const AHEAD = { value: "0x00", pwm1_speed: "08400", pwm2_speed: "08400", pwm3_speed: "08400", pwm4_speed: "08400" };
export const HALTED = { value: "0x00", pwm1_speed: "00000", pwm2_speed: "00000", pwm3_speed: "00000", pwm4_speed: "00000" };
export const SPIN_RIGHT = { value: "0xcc", pwm1_speed: "5000", pwm2_speed: "5000", pwm3_speed: "5000", pwm4_speed: "5000" };
export const PORTSIDE = { value: "0x00", pwm1_speed: "05700", pwm2_speed: "05700", pwm3_speed: "08400", pwm4_speed: "08400" };
export const BACK = { value: "0xFF", pwm1_speed: "08400", pwm2_speed: "08400", pwm3_speed: "08400", pwm4_speed: "08400" };
// What the page says, in its own words.
export const NOT_CONFIRMED = "Not confirmed";
export const STOPS_ITSELF = "The car should stop by itself within half a second.";
export const LOST = "The connection to the car was lost; the car stopped by itself.";
export const RESTARTED = "The car's control program restarted; the car was stopped.";
export const QUIET = "This page went quiet, so the car stopped.";
export const VIEWER = "Stopped by another viewer: press again to drive.";
export const DRIVER = path.join(top, "out", "rig", "driver");
export const AXE = path.join(top, "tests", "web", "node_modules", "axe-core", "axe.min.js");
export const PHONE = { hasTouch: true, isMobile: true, viewport: { width: 390, height: 844 } };
export const DESKTOP = { viewport: { width: 1280, height: 800 } };

// The suite's rig and browser, and what a test opened, closed after it even
// when it failed: a page left holding the seat would fail every test after it.
export const the = { rig: null, browser: null, opened: [] };

// The stand-in driver's files themselves: they can be read while the web
// server is frozen. A read can land between a program's truncate and its
// write; that never equals a whole state, so the next look settles it.
export async function driver() {
  const state = {};
  for (const a of Object.keys(HALTED)) {
    const bytes = await readFile(path.join(DRIVER, a));
    const end = bytes.indexOf(0);
    state[a] = bytes.subarray(0, end < 0 ? bytes.length : end).toString("latin1");
  }
  return state;
}

// Resolves with the time the driver first shows want, polling every 10 ms.
export async function driverShows(want, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const now = await driver();
    if (JSON.stringify(now) === JSON.stringify(want)) return Date.now();
    if (Date.now() > deadline) assert.fail(`${what}: driver holds ${JSON.stringify(now)}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// What the page shows: the state, its detail, the seat and notice lines,
// which buttons are lit and which greyed out.
export const shows = (page) => page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  const pad = [...document.querySelectorAll("#pad button")];
  return {
    state: text("state"), detail: text("detail"), seat: text("seat"), notice: text("notice"),
    pressed: pad.filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.command),
    disabled: pad.filter((b) => b.disabled).map((b) => b.dataset.command),
  };
});

// Resolves with the time the page first shows a state (and detail) that
// match, looking every 20 ms.
export async function pageShows(page, want, ms, what) {
  const deadline = Date.now() + ms;
  let seen;
  for (;;) {
    seen = await shows(page);
    if (Object.entries(want).every(([k, v]) => (v instanceof RegExp ? v.test(seen[k]) : seen[k] === v))) return Date.now();
    if (Date.now() > deadline) assert.fail(`${what}: the page shows ${JSON.stringify(seen)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The page's fit follows its status's height through a ResizeObserver,
// which runs at the next frame, not at the change: a layout read straight
// after a change of text size sees the fit of the size before. Resolves
// once the page has taken the status's height it has now.
export const laidOut = (page) => page.waitForFunction(() => {
  const status = document.getElementById("status");
  const taken = document.documentElement.style.getPropertyValue("--status-height");
  return taken === `${Math.ceil(status.getBoundingClientRect().height)}px`;
}, null, { timeout: 8000 });

// The lines the page sends the pilot, in order.
export function framesOf(page) {
  const sent = [];
  page.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(String(f.payload).trim())));
  return sent;
}

// In a context of its own, or in the one given (set up beforehand).
export async function drivePage(options = {}, given = null) {
  const context = given || await the.browser.newContext({ viewport: { width: 900, height: 700 }, ...options });
  if (!given) the.opened.push(() => context.close());
  await giveKey(context, the.rig);
  const page = await context.newPage();
  const sent = framesOf(page);
  await page.goto(`${the.rig.base}/drive.html`);
  await pageShows(page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "stopped, nobody driving");
  return { context, page, sent };
}

export async function holdAhead(held) {
  await held.page.hover("[data-command=rover_ahead]");
  await held.page.mouse.down();
  await driverShows(AHEAD, PRESS, "pressed");
  await pageShows(held.page, { state: "Moving (ahead)" }, TELL, "moving");
}

// The rig's own processes, by name: each is started with a path of this
// tree's out/rig/ (the pilot's program, lighttpd's settings).
export async function rigProcess(name) {
  const ours = path.join(top, "out", "rig") + "/";
  for (const pid of await readdir("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const comm = (await readFile(`/proc/${pid}/comm`, "utf8")).trim();
      const argv = (await readFile(`/proc/${pid}/cmdline`, "utf8")).split("\0");
      if (comm === name && argv.some((a) => a.startsWith(ours))) return Number(pid);
    } catch { /* gone meanwhile */ }
  }
  assert.fail(`no ${name} in the rig`);
}

export const signal = async (name, sig) => process.kill(await rigProcess(name), sig);

export const notConfirmed = (page, since, what) =>
  pageShows(page, { state: NOT_CONFIRMED, seat: "", pressed: /^$/ }, TELL, what)
    .then((at) => { console.log(`# ${what}: "Not confirmed" ${at - since} ms after`); return at; });

// Tests that stop the pilot for good end the rig: the next test gets a new one.
export async function ensureRig() {
  const { rig } = the;
  if (!rig || rig.process.exitCode !== null || rig.process.signalCode !== null) {
    await stopRig(rig);
    the.rig = await startRig("--hold", "23");
  }
}

// A press and release on the pad by CDP touch: points are { id, x, y }.
export async function touchPad(context, page) {
  const cdp = await context.newCDPSession(page);
  const at = async (command, id) => {
    const box = await page.locator(`[data-command=${command}]`).boundingBox();
    return { id, x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  return { cdp, at, touch: (type, touchPoints) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints }) };
}

// A stand-in for a standard gamepad, in the page before its script runs:
// navigator.getGamepads() answers with it; the test sets its buttons and
// sticks and says when it comes and goes, as the browser would.
export async function standInPad(context) {
  await context.addInitScript(() => {
    const pad = { index: 0, id: "stand-in gamepad", mapping: "standard", connected: false, timestamp: 0, axes: [0, 0, 0, 0],
      buttons: Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 })) };
    window.standInPad = pad;
    Object.defineProperty(Navigator.prototype, "getGamepads", { configurable: true, value: () => [pad.connected ? pad : null, null, null, null] });
  });
  const plug = (on) => async (page) => page.evaluate((connected) => {
    window.standInPad.connected = connected;
    const e = new Event(connected ? "gamepadconnected" : "gamepaddisconnected");
    Object.defineProperty(e, "gamepad", { value: window.standInPad });
    dispatchEvent(e);
  }, on);
  return {
    connect: plug(true),
    disconnect: plug(false),
    set: (page, { button, axes }, on) => page.evaluate(([b, a, down]) => {
      const pad = window.standInPad;
      if (b !== undefined) pad.buttons[b] = { pressed: down, touched: down, value: down ? 1 : 0 };
      if (a) pad.axes = down ? a : [0, 0, 0, 0];
      pad.timestamp++;
    }, [button, axes, on]),
  };
}

// One rig and one browser for a test file, set up before its first test.
export function suite() {
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    await ensureRig();
    the.browser = await launch();
  });
  afterEach(async () => {
    for (const close of the.opened) await close().catch(() => {});
    the.opened = [];
    await ensureRig();
  });
  after(() => closeAndStop(the.rig, the.browser));
}

export function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => Number(v) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

export async function axe(page, what) {
  // Evaluated by the browser's debugger, as a tool's script: a <script>
  // tag of the test's own would be refused by the page's content policy.
  await page.evaluate(readFileSync(AXE, "utf8"));
  const violations = await page.evaluate(async () => (await window.axe.run(document, {
    runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
    resultTypes: ["violations"],
  })).violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
  assert.deepEqual(violations, [], `axe-core on ${what}`);
}
