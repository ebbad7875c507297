// Driving from the browser on the rig: the drive page in Chromium, through
// lighttpd and the pilot to the stand-in driver, with the car monitor
// beside it. A held button moves the car; letting go, closing the tab,
// going offline, hiding or freezing the page stops it; when something
// between the page and the car fails, the page says it cannot know.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";
import { artifacts, chromiumOptions, eventually, giveKey, launch, startRig, stopRig, top } from "./rig.mjs";

const launchServer = () => chromium.launchServer(chromiumOptions());

// The dead-man's timeout, and how late the stop may come on a busy PC (the
// last heartbeat may have gone out up to 100 ms before the person left; on
// two cores Chromium, lighttpd and the rig take turns). The pilot suite
// holds the stops to the tighter windows.
const SILENCE = 500;
const SLACK = 1000;
// How soon the page must say what it knows after a fault.
const TELL = 1000;
// The rig's watchdog on its pilot, as the board's unit has it.
const WATCHDOG = 1000;
// How long a press may take to reach the driver: a figure of the
// benchmark, not a promise of the car, so only a bound on a stuck press.
const PRESS = 8000;
// What the driver holds: each attribute's text up to its first zero byte.
const AHEAD = { value: "0x00", pwm1_speed: "08400", pwm2_speed: "08400", pwm3_speed: "08400", pwm4_speed: "08400" };
const HALTED = { value: "0x00", pwm1_speed: "00000", pwm2_speed: "00000", pwm3_speed: "00000", pwm4_speed: "00000" };
const SPIN_RIGHT = { value: "0xcc", pwm1_speed: "5000", pwm2_speed: "5000", pwm3_speed: "5000", pwm4_speed: "5000" };
const PORTSIDE = { value: "0x00", pwm1_speed: "05700", pwm2_speed: "05700", pwm3_speed: "08400", pwm4_speed: "08400" };
const BACK = { value: "0xFF", pwm1_speed: "08400", pwm2_speed: "08400", pwm3_speed: "08400", pwm4_speed: "08400" };
// What the page says, in its own words.
const NOT_CONFIRMED = "Not confirmed — the car should stop by itself within half a second";
const WENT_QUIET = "It stopped by itself: the page driving it went quiet.";
const STARTED = "It stopped when its control program started.";
const DRIVER = path.join(top, "out", "rig", "driver");
const AXE = path.join(top, "tests", "web", "node_modules", "axe-core", "axe.min.js");
const PHONE = { hasTouch: true, isMobile: true, viewport: { width: 390, height: 844 } };
const DESKTOP = { viewport: { width: 1280, height: 800 } };

let rig, browser;
// What a test opened, closed after it even when it failed: a page left
// holding the seat would fail every test after it.
let opened = [];

// The stand-in driver's files themselves: they can be read while the web
// server is frozen. A read can land between a program's truncate and its
// write; that never equals a whole state, so the next look settles it.
async function driver() {
  const state = {};
  for (const a of Object.keys(HALTED)) {
    const bytes = await readFile(path.join(DRIVER, a));
    const end = bytes.indexOf(0);
    state[a] = bytes.subarray(0, end < 0 ? bytes.length : end).toString("latin1");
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

// What the page shows: the state, its detail, the seat and notice lines,
// which buttons are lit and which greyed out.
const shows = (page) => page.evaluate(() => {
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
async function pageShows(page, want, ms, what) {
  const deadline = Date.now() + ms;
  let seen;
  for (;;) {
    seen = await shows(page);
    if (Object.entries(want).every(([k, v]) => (v instanceof RegExp ? v.test(seen[k]) : seen[k] === v))) return Date.now();
    if (Date.now() > deadline) assert.fail(`${what}: the page shows ${JSON.stringify(seen)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The lines the page sends the pilot, in order.
function framesOf(page) {
  const sent = [];
  page.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(String(f.payload).trim())));
  return sent;
}

async function drivePage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, ...options });
  opened.push(() => context.close());
  await giveKey(context, rig);
  const page = await context.newPage();
  const sent = framesOf(page);
  await page.goto(`${rig.base}/drive.html`);
  await pageShows(page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "stopped, nobody driving");
  return { context, page, sent };
}

async function holdAhead(held) {
  await held.page.hover("[data-command=rover_ahead]");
  await held.page.mouse.down();
  await driverShows(AHEAD, PRESS, "pressed");
  await pageShows(held.page, { state: "Moving (ahead)" }, TELL, "moving");
}

// The rig's own processes, by name: each is started with a path of this
// tree's out/rig/ (the pilot's program, lighttpd's settings).
async function rigProcess(name) {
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

const signal = async (name, sig) => process.kill(await rigProcess(name), sig);

const notConfirmed = (page, since, what) =>
  pageShows(page, { state: NOT_CONFIRMED, seat: "", pressed: /^$/ }, TELL, what)
    .then((at) => { console.log(`# ${what}: "Not confirmed" ${at - since} ms after`); return at; });

// Tests that stop the pilot for good end the rig: the next test gets a new one.
async function ensureRig() {
  if (!rig || rig.process.exitCode !== null || rig.process.signalCode !== null) {
    await stopRig(rig);
    rig = await startRig("--hold", "23");
  }
}

// A press and release on the pad by CDP touch: points are { id, x, y }.
async function touchPad(context, page) {
  const cdp = await context.newCDPSession(page);
  const at = async (command, id) => {
    const box = await page.locator(`[data-command=${command}]`).boundingBox();
    return { id, x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  return { cdp, at, touch: (type, touchPoints) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints }) };
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  await ensureRig();
  browser = await launch();
});

afterEach(async () => {
  for (const close of opened) await close().catch(() => {});
  opened = [];
  await ensureRig();
});

after(async () => {
  await browser?.close();
  await stopRig(rig);
});

const monitorShows = (page) => page.frame({ url: /monitor\.html$/ }).evaluate(() =>
  ["direction", "ch1", "ch4"].map((id) => document.getElementById(id).textContent).join(" | "));

test("holding a button with the mouse moves the monitor's car; releasing stops it", async () => {
  const { page } = await drivePage();
  await eventually(async () => (await page.textContent("#leaf-caption")) === "Ginkgo Biloba" || page.textContent("#leaf-caption"),
    "the live leaf result");
  await holdAhead({ page });
  await eventually(async () => (await monitorShows(page)) === "forward | ch 1: 08400 | ch 4: 08400" || monitorShows(page),
    "the monitor shows the car going ahead");
  assert.deepEqual(await shows(page), { state: "Moving (ahead)", detail: "You are driving.", seat: "The car is yours to drive.",
    notice: "", pressed: ["rover_ahead"], disabled: [] });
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
  // Letting go sends the halt itself: had the page only stopped its
  // heartbeats, the pilot's word would be the dead-man's.
  await pageShows(page, { state: "Stopped", detail: "You let go.", pressed: /^$/ }, TELL, "stopped by the release");
  await eventually(async () => (await monitorShows(page)) === "stopped | ch 1: 00000 | ch 4: 00000" || monitorShows(page),
    "the monitor shows the car stopped");
});

test("holding a button by touch moves the car; lifting the finger stops it", async () => {
  const { context, page } = await drivePage(PHONE);
  const { at, touch } = await touchPad(context, page);
  await touch("touchStart", [await at("rover_sunwise", 0)]);
  await driverShows(SPIN_RIGHT, PRESS, "touched");
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), SPIN_RIGHT, "a held finger keeps the car going");
  await page.screenshot({ path: path.join(artifacts, "drive-phone.png"), fullPage: true });
  const lifted = Date.now();
  await touch("touchEnd", []);
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "lifted");
  console.log(`# lifted: stopped ${stopped - lifted} ms later`);
  await pageShows(page, { state: "Stopped", detail: "You let go." }, TELL, "stopped by the lift");
});

// The keyboard: a key held anywhere, or Enter and Space held on a focused
// button; Space elsewhere stops the car.
const KEYS = [
  { name: "S held", focus: null, key: "s", want: BACK, state: "Moving (back)" },
  { name: "Enter held on the focused Ahead", focus: "rover_ahead", key: "Enter", want: AHEAD, state: "Moving (ahead)" },
  { name: "Space held on the focused Left", focus: "rover_portside", key: " ", want: PORTSIDE, state: "Moving (turning left)" },
];

for (const { name, focus, key, want, state } of KEYS) {
  test(`keyboard: ${name} moves the car and lights its button; letting go stops it`, async () => {
    const { page, sent } = await drivePage();
    if (focus) {
      // Tab there, as a person would.
      for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement?.dataset.command)) !== focus; i++) {
        await page.keyboard.press("Tab");
      }
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.command), focus, "focus reached by Tab");
    }
    await page.keyboard.down(key);
    await driverShows(want, PRESS, "key down");
    await pageShows(page, { state }, TELL, "moving");
    await new Promise((r) => setTimeout(r, 2 * SILENCE));
    assert.deepEqual(await driver(), want, "a held key keeps the car going");
    const command = Object.entries({ rover_ahead: AHEAD, rover_astern: BACK, rover_portside: PORTSIDE })
      .find(([, v]) => v === want)[0];
    assert.deepEqual((await shows(page)).pressed, [command], "aria-pressed while held");
    await page.keyboard.up(key);
    await driverShows(HALTED, SILENCE + SLACK, "key up");
    await pageShows(page, { state: "Stopped", detail: "You let go.", pressed: /^$/ }, TELL, "stopped");
    const lines = () => sent.filter((l) => l !== "alive").join(" ");
    await eventually(() => lines() === `${command} rover_halt` || lines(), "what the page sent");
  });
}

test("keyboard: Space with no button focused stops the car while W is still held", async () => {
  const { page } = await drivePage();
  await page.keyboard.down("w");
  await driverShows(AHEAD, PRESS, "W down");
  await page.keyboard.press(" ");
  await driverShows(HALTED, SILENCE + SLACK, "space");
  await pageShows(page, { state: "Stopped", detail: "You stopped it.", pressed: /^$/ }, TELL, "stopped by space");
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), HALTED, "the held W drove on after the stop");
  await page.keyboard.up("w");
});

test("a second browser sees the car taken and can only watch", async () => {
  const a = await drivePage();
  const b = await drivePage();
  await holdAhead(a);
  await pageShows(b.page, { state: "Moving (ahead)", detail: "Someone else is driving.", seat: /^Someone else has the car/ },
    TELL, "watching");
  const { disabled } = await shows(b.page);
  assert.deepEqual(disabled.sort(), ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard",
    "rover_sunwise", "rover_widdershins"], "the watcher's motion buttons, and only those, are greyed out");
  await a.page.mouse.up();
  await driverShows(HALTED, SILENCE + SLACK, "released");
  await pageShows(b.page, { state: "Stopped", detail: "The person driving let go.", seat: /^Free for anyone in \d\.\d s/ },
    TELL, "the seat's countdown");
  await pageShows(b.page, { seat: /^Nobody has the car/ }, 4000, "the seat freed");
});

// What goes wrong while a person holds Ahead, what the page must say within
// TELL of it, what the car does (by when), and what the page says once it
// is over. The rig supervises its pilot as systemd does on the board: a
// pilot silent for its watchdog's second is killed, and a pilot that ends
// is followed by a halt and a new pilot, whose start the page reports.
const FAULTS = [
  {
    name: "the pilot is frozen (SIGSTOP)",
    fault: () => signal("rover_pilot", "SIGSTOP"),
    car: HALTED,
    within: WATCHDOG + SLACK,
    mend: async () => {},
    after: { state: "Stopped", detail: STARTED },
  },
  {
    name: "the web server is frozen (SIGSTOP)",
    fault: () => signal("lighttpd", "SIGSTOP"),
    car: HALTED,
    within: SILENCE + SLACK,
    mend: () => signal("lighttpd", "SIGCONT"),
    after: { state: "Stopped", detail: WENT_QUIET },
  },
  {
    name: "the browser is offline for 5 s",
    fault: ({ context }) => context.setOffline(true),
    car: HALTED,
    within: SILENCE + SLACK,
    mend: async ({ context }) => { await new Promise((r) => setTimeout(r, 5000)); await context.setOffline(false); },
    // Back online, no backlog of heartbeats trips the pilot's flood check.
    after: { state: "Stopped", detail: WENT_QUIET, notice: "" },
  },
  {
    name: "the pilot is killed (SIGKILL)",
    fault: () => signal("rover_pilot", "SIGKILL"),
    car: HALTED,
    within: SLACK,
    mend: async () => {},
    after: { state: "Stopped", detail: STARTED },
  },
];

for (const { name, fault, car, within, mend, after: then } of FAULTS) {
  test(`holding Ahead, ${name}: the page says it is not confirmed`, async () => {
    const held = await drivePage();
    await holdAhead(held);
    const at = Date.now();
    await fault(held);
    const stopping = car && driverShows(car, within, name);
    await notConfirmed(held.page, at, name);
    const { disabled, detail } = await shows(held.page);
    assert.equal(disabled.length >= 6, true, `the pad is greyed out: ${disabled}`);
    assert.notEqual(detail, "", "it says why it cannot know");
    if (car) console.log(`# ${name}: the car stopped ${(await stopping) - at} ms after`);
    await mend(held);
    const mended = Date.now();
    const halting = then.state === "Stopped" && driverShows(HALTED, SILENCE + SLACK, `${name}, over`);
    const shown = await pageShows(held.page, then, 6000, `${name}, over`);
    if (halting) {
      const stopped = await halting;
      console.log(`# ${name}, over: the page shows "${then.detail}" ${shown - mended} ms after; the car stopped ${Math.max(0, stopped - mended)} ms after`);
      await held.page.mouse.up();
      await new Promise((r) => setTimeout(r, 2 * SILENCE));
      assert.deepEqual(await driver(), HALTED, "drove on without a new press");
    }
  });
}

test("two fingers: lifting the older one changes nothing; lifting the last one stops the car", async () => {
  const { context, page, sent } = await drivePage(PHONE);
  const { at, touch } = await touchPad(context, page);
  const ahead = await at("rover_ahead", 1);
  const left = await at("rover_portside", 2);
  await touch("touchStart", [ahead]);
  await driverShows(AHEAD, PRESS, "ahead touched");
  await touch("touchStart", [ahead, left]);
  await driverShows(PORTSIDE, PRESS, "left touched too");
  // Chromium tells of a sent line a little after it went.
  await eventually(() => sent.includes("rover_portside") || sent, "rover_portside sent");
  const lifted = Date.now();
  const before = sent.length;
  // CDP's touchEnd names the points that end.
  await touch("touchEnd", [ahead]);
  await pageShows(page, { state: "Moving (turning left)", pressed: /^rover_portside$/ }, TELL, "the older finger lifted");
  console.log(`# two fingers, the older lifted: left still lit ${Date.now() - lifted} ms after`);
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), PORTSIDE, "lifting the older finger changed the car");
  assert.deepEqual([...new Set(sent.slice(before))], ["alive"], "lifting the older finger sent more than heartbeats");
  const last = Date.now();
  await touch("touchEnd", []);
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "the last finger lifted");
  console.log(`# two fingers, the last lifted: stopped ${stopped - last} ms after`);
  await pageShows(page, { state: "Stopped", detail: "You let go.", pressed: /^$/ }, TELL, "stopped");
});

test("a watcher stops the car: all see it stopped by another viewer, and the holder must press again", async () => {
  const a = await drivePage();
  const b = await drivePage();
  await holdAhead(a);
  await pageShows(b.page, { state: "Moving (ahead)" }, TELL, "watching");
  const asked = Date.now();
  await b.page.click("[data-command=rover_halt]");
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "the watcher's stop");
  await pageShows(a.page, { state: "Stopped", detail: "Stopped by another viewer.", pressed: /^$/ }, TELL, "the holder's page");
  console.log(`# a watcher's stop: car stopped ${stopped - asked} ms, the holder's page ${Date.now() - asked} ms after`);
  await pageShows(b.page, { state: "Stopped", detail: "You stopped it.", notice: "" }, TELL, "the watcher's page");
  // The holder's button is still down: its page sends nothing more.
  const quiet = a.sent.length;
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(a.sent.slice(quiet), [], "the holder's page went on sending");
  assert.deepEqual(await driver(), HALTED, "the holder's heartbeats restarted the car");
  // The watcher's motions stay greyed out and send nothing.
  assert.ok((await shows(b.page)).disabled.includes("rover_astern"));
  await b.page.click("[data-command=rover_astern]", { force: true });
  assert.deepEqual(b.sent, ["rover_halt"], "what the watcher sent");
  assert.equal((await shows(b.page)).notice, "", "a refusal is shown");
  await a.page.mouse.up();
});

test("the right and middle mouse buttons do not drive; the main one does", async () => {
  const { page, sent } = await drivePage();
  await page.hover("[data-command=rover_ahead]");
  for (const button of ["right", "middle"]) {
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  }
  assert.deepEqual((await shows(page)).pressed, [], "lit by another button");
  await page.mouse.down();
  await driverShows(AHEAD, PRESS, "the main button");
  // Chromium tells of a sent line a little after it went.
  await eventually(() => sent.length > 0 || sent, "a line sent");
  assert.equal(sent[0], "rover_ahead", `the first line sent: ${sent}`);
  await page.mouse.up();
  await driverShows(HALTED, SILENCE + SLACK, "released");
});

test("with no connection the page says so, greys out the pad and lights nothing", async () => {
  // The page's own bytes, served with nothing behind /drive: the drive
  // key is said to be held (204), and the connection then fails.
  const bytes = readFileSync(path.join(top, "site", "drive.html"));
  const server = http.createServer((req, res) => {
    if (req.url === "/drive.html") res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(bytes);
    else if (req.url === "/drive") res.writeHead(204).end();
    else res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  // The page first: it keeps asking, so the server's connections are never idle.
  opened.push(() => context.close());
  opened.push(() => new Promise((ok) => { server.close(ok); server.closeAllConnections(); }));
  const page = await context.newPage();
  const loaded = Date.now();
  await page.goto(`http://127.0.0.1:${server.address().port}/drive.html`);
  await pageShows(page, { state: NOT_CONFIRMED, detail: /^(No connection|Connecting)/ }, TELL, "no connection");
  console.log(`# no connection: "Not confirmed" ${Date.now() - loaded} ms after the page was asked for`);
  await page.hover("[data-command=rover_ahead]");
  await page.mouse.down();
  await new Promise((r) => setTimeout(r, 200));
  const seen = await shows(page);
  assert.deepEqual(seen.pressed, [], "a button lit");
  assert.equal(seen.disabled.length, 7, `all greyed out: ${seen.disabled}`);
  await page.mouse.up();
  await pageShows(page, { detail: "No connection to the car; trying again." }, 3000, "no connection");
});

// How the person goes away while holding a button, and what stops the car.
// said: what a page opened afterwards says of why the car stopped (the
// pilot's greeting, as after any reconnect).
const GONE = [
  { name: "the tab is closed", away: async ({ page }) => page.close(), said: "It stopped because the page driving it went away." },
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

for (const { name, away, said } of GONE) {
  test(`holding a button, ${name}: the car stops within the timeout`, async () => {
    const held = await drivePage();
    await holdAhead(held);
    const gone = Date.now();
    await away(held);
    const stopped = await driverShows(HALTED, SILENCE + SLACK, name);
    console.log(`# ${name}: stopped ${stopped - gone} ms later`);
    if (said) await pageShows((await drivePage()).page, { state: "Stopped", detail: said }, TELL, "a page opened afterwards");
  });
}

test("holding a button, the browser process is killed: the car stops at once", async () => {
  const server = await launchServer();
  opened.push(async () => server.process().kill("SIGKILL"));
  const other = await chromium.connect(server.wsEndpoint());
  const page = await other.newPage();
  await giveKey(page.context(), rig);
  await page.goto(`${rig.base}/drive.html`);
  await pageShows(page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "stopped, nobody driving");
  await page.hover("[data-command=rover_portside]");
  await page.mouse.down();
  await driverShows(PORTSIDE, PRESS, "pressed");
  const killed = Date.now();
  server.process().kill("SIGKILL");
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "killed");
  console.log(`# the browser process killed: stopped ${stopped - killed} ms later`);
});

test("after a lost connection the page says why the car stopped, and does not drive on", async () => {
  const held = await drivePage();
  await holdAhead(held);
  await held.context.setOffline(true);
  await driverShows(HALTED, SILENCE + SLACK, "offline");
  await held.context.setOffline(false);
  await pageShows(held.page, { state: "Stopped", detail: WENT_QUIET }, 10000, "back, and why it stopped");
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), HALTED, "drove on without a new press");
  await held.page.mouse.up();
});

// The three states at phone size, for people to look at.
test("the three states at phone size", async () => {
  const held = await drivePage(PHONE);
  await held.page.screenshot({ path: path.join(artifacts, "drive-stopped.png") });
  const { at, touch } = await touchPad(held.context, held.page);
  await touch("touchStart", [await at("rover_ahead", 1)]);
  await driverShows(AHEAD, PRESS, "touched");
  await pageShows(held.page, { state: "Moving (ahead)" }, TELL, "moving");
  await held.page.screenshot({ path: path.join(artifacts, "drive-moving.png") });
  await held.context.setOffline(true);
  await notConfirmed(held.page, Date.now(), "offline at phone size");
  await held.page.screenshot({ path: path.join(artifacts, "drive-not-confirmed.png") });
  await touch("touchEnd", []);
  await held.context.setOffline(false);
});

// WCAG's contrast ratio of two CSS colours rgb(r, g, b).
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => Number(v) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

async function axe(page, what) {
  await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => (await window.axe.run(document, {
    runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
    resultTypes: ["violations"],
  })).violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
  assert.deepEqual(violations, [], `axe-core on ${what}`);
}

for (const [size, options] of [["phone", PHONE], ["desktop", DESKTOP]]) {
  test(`axe-core finds nothing on the home page and the drive page, stopped, moving and not confirmed, at ${size} size`, async () => {
    const context = await browser.newContext(options);
    opened.push(() => context.close());
    const home = await context.newPage();
    await home.goto(`${rig.base}/home.html`);
    await axe(home, `home.html at ${size} size`);
    const held = await drivePage(options);
    await axe(held.page, `drive.html, stopped, at ${size} size`);
    await held.page.locator("[data-command=rover_ahead]").scrollIntoViewIfNeeded();
    await holdAhead(held);
    await axe(held.page, `drive.html, moving, at ${size} size`);
    await held.context.setOffline(true);
    await notConfirmed(held.page, Date.now(), `offline at ${size} size`);
    await axe(held.page, `drive.html, not confirmed, at ${size} size`);
    // axe-core leaves greyed-out buttons alone: they are read too.
    const pairs = await held.page.$$eval("#pad button", (pad) => pad.map((b) => {
      const s = getComputedStyle(b);
      return [b.dataset.command, s.color, s.backgroundColor];
    }));
    for (const [command, fg, bg] of pairs) assert.ok(contrast(fg, bg) >= 4.5, `${command} greyed out: ${fg} on ${bg}`);
    await held.page.mouse.up();
    await held.context.setOffline(false);
  });
}

test("the focus ring is at least 2 px and 3:1 against the page and the button", async () => {
  const { page } = await drivePage();
  for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement?.dataset.command)) !== "rover_ahead"; i++) {
    await page.keyboard.press("Tab");
  }
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return { width: parseFloat(s.outlineWidth), style: s.outlineStyle, color: s.outlineColor, button: s.backgroundColor,
      page: getComputedStyle(document.body).backgroundColor };
  });
  assert.ok(ring.width >= 2 && ring.style !== "none", `ring ${JSON.stringify(ring)}`);
  assert.ok(contrast(ring.color, ring.page) >= 3, `against the page: ${JSON.stringify(ring)}`);
  assert.ok(contrast(ring.color, ring.button) >= 3, `against the button: ${JSON.stringify(ring)}`);
});

// Screens: no sideways scrolling at 200 % text or 200 % zoom on a phone
// (zoom halves the page's width in CSS pixels), and on a phone on its side
// the car's state stays in view while a button is held.
const SCREENS = [
  { name: "phone, 200 % text", options: PHONE, style: "html { font-size: 200% }", inView: false },
  { name: "phone, 200 % zoom", options: { ...PHONE, viewport: { width: 195, height: 422 }, deviceScaleFactor: 4 }, inView: true },
  { name: "phone on its side", options: { ...PHONE, viewport: { width: 844, height: 390 } }, inView: true },
  { name: "desktop, 200 % zoom", options: { viewport: { width: 640, height: 400 } }, inView: true },
];

for (const { name, options, style, inView } of SCREENS) {
  test(`${name}: no sideways scrolling${inView ? ", and the state in view while driving" : ""}`, async () => {
    const held = await drivePage(options);
    if (style) await held.page.addStyleTag({ content: style });
    const widths = await held.page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    assert.ok(widths[0] <= widths[1], `${widths[0]} px wide in ${widths[1]}`);
    const { at, touch } = await touchPad(held.context, held.page);
    await held.page.locator("[data-command=rover_astern]").scrollIntoViewIfNeeded();
    await touch("touchStart", [await at("rover_astern", 1)]);
    await driverShows(BACK, PRESS, "touched");
    await pageShows(held.page, { state: "Moving (back)" }, TELL, "moving");
    if (inView) {
      const box = await held.page.locator("#state").boundingBox();
      const height = await held.page.evaluate(() => innerHeight);
      assert.ok(box.y >= 0 && box.y + box.height <= height, `the state at ${box.y}..${box.y + box.height} of ${height}`);
    }
    await held.page.screenshot({ path: path.join(artifacts, `drive-${name.replace(/[^a-z0-9]+/g, "-")}.png`) });
    await touch("touchEnd", []);
    await driverShows(HALTED, SILENCE + SLACK, "lifted");
  });
}
