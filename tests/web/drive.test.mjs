// Driving from the browser on the rig: the drive page in Chromium, through
// lighttpd and the pilot to the stand-in driver, with the car monitor
// beside it. A held button moves the car; letting go, closing the tab,
// going offline, hiding or freezing the page stops it.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";
import { artifacts, chromiumOptions, eventually, giveKey, launch, startRig, stopRig } from "./rig.mjs";

const launchServer = () => chromium.launchServer(chromiumOptions());

// The dead-man's timeout, and how late the stop may come on a busy PC (the
// last heartbeat may have gone out up to 100 ms before the person left; on
// two cores Chromium, lighttpd and the rig take turns). The pilot suite
// holds the stops to the tighter windows.
const SILENCE = 500;
const SLACK = 1000;
// How long a press may take to reach the driver: a figure of the
// benchmark, not a promise of the car, so only a bound on a stuck press.
const PRESS = 8000;
// What the driver holds, as the car monitor reads it: each attribute's text
// up to its first zero byte.
const AHEAD = { value: "0x00", pwm1_speed: "08400", pwm2_speed: "08400", pwm3_speed: "08400", pwm4_speed: "08400" };
const HALTED = { value: "0x00", pwm1_speed: "00000", pwm2_speed: "00000", pwm3_speed: "00000", pwm4_speed: "00000" };
const SPIN_RIGHT = { value: "0xcc", pwm1_speed: "5000", pwm2_speed: "5000", pwm3_speed: "5000", pwm4_speed: "5000" };
const PORTSIDE = { value: "0x00", pwm1_speed: "05700", pwm2_speed: "05700", pwm3_speed: "08400", pwm4_speed: "08400" };
const BACK = { value: "0xFF", pwm1_speed: "08400", pwm2_speed: "08400", pwm3_speed: "08400", pwm4_speed: "08400" };

let rig, browser;
// What a test opened, closed after it even when it failed: a page left
// holding the seat would fail every test after it.
let opened = [];

// lighttpd ends a response short when the file shrinks under it, as a
// car program's write truncates it: that read is asked again.
function readOnce(a) {
  return new Promise((resolve, reject) => {
    http.get(`${rig.base}/driver/${a}`, { agent: false }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => resolve(new Uint8Array(Buffer.concat(parts))));
      res.on("error", reject);
      res.on("aborted", () => reject(new Error("aborted")));
    }).on("error", reject);
  });
}

async function read(a) {
  for (let tries = 0; ; tries++) {
    try {
      return await readOnce(a);
    } catch (e) {
      if (tries === 20) throw e;
      await new Promise((r) => setTimeout(r, 5));
    }
  }
}

async function driver() {
  const state = {};
  for (const a of Object.keys(HALTED)) {
    const bytes = await read(a);
    const end = bytes.indexOf(0);
    state[a] = new TextDecoder("latin1").decode(end < 0 ? bytes : bytes.subarray(0, end));
  }
  return state;
}

// Resolves with the time the driver first shows want, polling every 10 ms.
async function driverShows(want, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const now = await driver();
    if (JSON.stringify(now) === JSON.stringify(want)) return Date.now();
    if (Date.now() > deadline) assert.fail(`${what}: driver holds ${JSON.stringify(now)}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function drivePage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, ...options });
  opened.push(() => context.close());
  await giveKey(context, rig);
  const page = await context.newPage();
  await page.goto(`${rig.base}/drive.html`);
  await eventually(async () => (await page.textContent("#connection")) === "connected" || page.textContent("#connection"),
    "connected");
  await eventually(async () => (await page.textContent("#seat")) === "free" || page.textContent("#seat"), "seat free", 8000);
  return { context, page };
}

// Letting go sends the halt itself: had the page only stopped its
// heartbeats, the pilot's last word would be the dead-man's "(silence)".
const stoppedBy = (page, why) => eventually(async () =>
  (await page.textContent("#car")) === `rover_halt (${why})` || page.textContent("#car"), `stopped by ${why}`);

const monitorShows = (page) => page.frame({ url: /monitor\.html$/ }).evaluate(() =>
  ["direction", "ch1", "ch4"].map((id) => document.getElementById(id).textContent).join(" | "));

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rig = await startRig("--hold", "23");
  browser = await launch();
});

afterEach(async () => {
  for (const close of opened) await close().catch(() => {});
  opened = [];
});

after(async () => {
  await browser?.close();
  await stopRig(rig);
});

test("holding a button with the mouse moves the monitor's car; releasing stops it", async () => {
  const { page } = await drivePage();
  await eventually(async () => (await page.textContent("#leaf-caption")) === "Ginkgo Biloba" || page.textContent("#leaf-caption"),
    "the live leaf result");
  await page.hover("[data-command=rover_ahead]");
  await page.mouse.down();
  await driverShows(AHEAD, PRESS, "pressed");
  await eventually(async () => (await monitorShows(page)) === "forward | ch 1: 08400 | ch 4: 08400" || monitorShows(page),
    "the monitor shows the car going ahead");
  assert.match(await page.textContent("#seat"), /^yours/);
  assert.equal(await page.textContent("#car"), "rover_ahead (asked)");
  // Longer than the dead-man's timeout: the heartbeats keep it going.
  const until = Date.now() + 3 * SILENCE;
  while (Date.now() < until) {
    assert.deepEqual(await driver(), AHEAD, "stopped while the button was held");
    await new Promise((r) => setTimeout(r, 50));
  }
  const released = Date.now();
  await page.mouse.up();
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "released");
  console.log(`# released: stopped ${stopped - released} ms later`);
  await stoppedBy(page, "asked");
  await eventually(async () => (await monitorShows(page)) === "forward | ch 1: 00000 | ch 4: 00000" || monitorShows(page),
    "the monitor shows the car stopped");
});

test("holding a button by touch moves the car; lifting the finger stops it", async () => {
  const { context, page } = await drivePage({ hasTouch: true, isMobile: true, viewport: { width: 390, height: 844 } });
  const box = await page.locator("[data-command=rover_sunwise]").boundingBox();
  const at = [{ x: box.x + box.width / 2, y: box.y + box.height / 2 }];
  const cdp = await context.newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: at });
  await driverShows(SPIN_RIGHT, PRESS, "touched");
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), SPIN_RIGHT, "a held finger keeps the car going");
  await page.screenshot({ path: path.join(artifacts, "drive-phone.png"), fullPage: true });
  const lifted = Date.now();
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "lifted");
  console.log(`# lifted: stopped ${stopped - lifted} ms later`);
  await stoppedBy(page, "asked");
});

test("holding a key moves the car; letting go stops it", async () => {
  const { page } = await drivePage();
  await page.keyboard.down("s");
  await driverShows(BACK, PRESS, "key down");
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), BACK, "a held key keeps the car going");
  await page.keyboard.up("s");
  await driverShows(HALTED, SILENCE + SLACK, "key up");
  await stoppedBy(page, "asked");
});

test("a second browser sees the car taken and can only watch", async () => {
  const a = await drivePage();
  const b = await drivePage();
  await a.page.hover("[data-command=rover_ahead]");
  await a.page.mouse.down();
  await driverShows(AHEAD, PRESS, "pressed");
  await eventually(async () => (await b.page.textContent("#seat")).startsWith("taken") || b.page.textContent("#seat"), "taken");
  assert.equal(await b.page.isDisabled("[data-command=rover_astern]"), true);
  await eventually(async () => (await b.page.textContent("#car")) === "rover_ahead (asked)" || b.page.textContent("#car"), "watching");
  await a.page.mouse.up();
  await driverShows(HALTED, SILENCE + SLACK, "released");
});

// How the person goes away while holding a button, and what stops the car.
const GONE = [
  { name: "the tab is closed", away: async ({ page }) => page.close() },
  { name: "the browser goes offline", away: async ({ context }) => context.setOffline(true) },
  {
    name: "the page is hidden",
    away: async ({ page }) => page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }),
  },
  {
    // Its script stops, as in a hung tab: the connection stays, the heartbeats end.
    name: "the page freezes",
    away: async ({ context, page }) => {
      const cdp = await context.newCDPSession(page);
      await cdp.send("Debugger.enable");
      await cdp.send("Debugger.pause");
    },
  },
];

for (const { name, away } of GONE) {
  test(`holding a button, ${name}: the car stops within the timeout`, async () => {
    const held = await drivePage();
    await held.page.hover("[data-command=rover_ahead]");
    await held.page.mouse.down();
    await driverShows(AHEAD, PRESS, "pressed");
    const gone = Date.now();
    await away(held);
    const stopped = await driverShows(HALTED, SILENCE + SLACK, name);
    console.log(`# ${name}: stopped ${stopped - gone} ms later`);
  });
}

test("holding a button, the browser process is killed: the car stops at once", async () => {
  const server = await launchServer();
  opened.push(async () => server.process().kill("SIGKILL"));
  const other = await chromium.connect(server.wsEndpoint());
  const page = await other.newPage();
  await giveKey(page.context(), rig);
  await page.goto(`${rig.base}/drive.html`);
  await eventually(async () => (await page.textContent("#seat")) === "free" || page.textContent("#seat"), "seat free", 8000);
  await page.hover("[data-command=rover_portside]");
  await page.mouse.down();
  await driverShows(PORTSIDE, PRESS, "pressed");
  const killed = Date.now();
  server.process().kill("SIGKILL");
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "killed");
  console.log(`# the browser process killed: stopped ${stopped - killed} ms later`);
});

test("after a lost connection the page reconnects but does not drive on", async () => {
  const { context, page } = await drivePage();
  await page.hover("[data-command=rover_ahead]");
  await page.mouse.down();
  await driverShows(AHEAD, PRESS, "pressed");
  await context.setOffline(true);
  await driverShows(HALTED, SILENCE + SLACK, "offline");
  await context.setOffline(false);
  await eventually(async () => (await page.textContent("#connection")) === "connected" || page.textContent("#connection"),
    "reconnected", 10000);
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), HALTED, "drove on without a new press");
  await page.mouse.up();
});
