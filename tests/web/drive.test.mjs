// SPDX-License-Identifier: MIT
// Driving from the browser on the rig: the drive page in Chromium, through
// lighttpd and the pilot to the stand-in driver, with the car monitor
// beside it. A held button moves the car; letting go, closing the tab,
// going offline, hiding or freezing the page stops it; when something
// between the page and the car fails, the page says it cannot know, and
// afterwards why the car stopped.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { artifacts, eventually, giveKey, top } from "./rig.mjs";
import { connect, logIn } from "./client.mjs";
import {
  AHEAD, BACK, HALTED, NOT_CONFIRMED, PHONE, PORTSIDE, PRESS, SILENCE, SLACK, SPIN_RIGHT, TELL, VIEWER, driver,
  driverShows, drivePage, framesOf, holdAhead, pageShows, shows, standInPad, suite, the, touchPad,
} from "./drive-page.mjs";

suite();

const monitorShows = (page) => page.frame({ url: /monitor\.html$/ }).evaluate(() =>
  ["direction", "ch1", "ch4"].map((id) => document.getElementById(id).textContent).join(" | "));

test("holding a button with the mouse moves the monitor's car; releasing stops it", async () => {
  const { page } = await drivePage();
  await eventually(async () => (await page.textContent("#view-leaf")) === "Ginkgo Biloba" || page.textContent("#view-leaf"),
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

// The keyboard: a key held anywhere, or Enter held on a focused button.
const KEYS = [
  { name: "S held", focus: null, key: "s", want: BACK, state: "Moving (back)" },
  { name: "Enter held on the focused Ahead", focus: "rover_ahead", key: "Enter", want: AHEAD, state: "Moving (ahead)" },
  { name: "Enter held on the focused Left", focus: "rover_portside", key: "Enter", want: PORTSIDE, state: "Moving (turning left)" },
];

// Tabs there, as a person would.
async function focusOn(page, command) {
  for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement?.dataset.command)) !== command; i++) {
    await page.keyboard.press("Tab");
  }
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.command), command, "focus reached by Tab");
}

for (const { name, focus, key, want, state } of KEYS) {
  test(`keyboard: ${name} moves the car and lights its button; letting go stops it`, async () => {
    const { page, sent } = await drivePage();
    if (focus) await focusOn(page, focus);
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

// The space bar is a stop key whatever has the focus: held on each button
// of the pad (with the key's own repeats), the car's files never leave the
// halted values and the page sends nothing but halts.
const PAD = ["rover_widdershins", "rover_ahead", "rover_sunwise", "rover_portside", "rover_halt", "rover_starboard", "rover_astern"];

test("keyboard: the space bar held on each focused button never drives", async () => {
  const { page, sent } = await drivePage();
  for (const command of PAD) {
    await focusOn(page, command);
    const before = sent.length;
    await page.keyboard.down(" ");
    for (let i = 0; i < 10; i++) {
      await page.keyboard.down(" "); // a held key repeats
      // Each halt rewrites the files: a read may land between a truncate
      // and its write (an empty value), never on a motion's value.
      const now = await driver();
      assert.ok(Object.entries(now).every(([k, v]) => v === HALTED[k] || v === ""), `space held on ${command}: ${JSON.stringify(now)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    await page.keyboard.up(" ");
    await pageShows(page, { state: "Stopped", pressed: /^$/ }, TELL, `space on ${command}`);
    await driverShows(HALTED, TELL, `space let go on ${command}`);
    await eventually(() => sent.length > before || sent, `space on ${command} sent its halt`);
    assert.deepEqual([...new Set(sent.slice(before))], ["rover_halt"], `what space on ${command} sent`);
  }
});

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

// The pilot's own count of its connections, each page's among them: the
// pages opened here and nothing else, once the rows before have closed theirs.
const WATCHING = (n) => (n === 1 ? "Only you are watching." : `${n} pages are watching, yours among them.`);
const watching = (pages, n, what) => Promise.all(pages.map(({ page }, i) => eventually(async () =>
  (await page.textContent("#watching")) === WATCHING(n) || page.textContent("#watching"), `${what}: page ${i + 1}`, 8000)));

test("N watching: two pages, then three, each says the count; one closed, the others say one fewer", async () => {
  const pages = [await drivePage(), await drivePage()];
  await watching(pages, 2, "two open");
  pages.push(await drivePage());
  await watching(pages, 3, "three open");
  // The count holds while one drives, and the watchers' words say so.
  await holdAhead(pages[0]);
  await pageShows(pages[1].page, { state: "Moving (ahead)", detail: "Someone else is driving." }, TELL, "watching");
  await watching(pages, 3, "one drives");
  await pages[0].page.mouse.up();
  await driverShows(HALTED, SILENCE + SLACK, "released");
  await pages.pop().context.close();
  await watching(pages, 2, "the third closed");
  await pages.pop().context.close();
  await watching(pages, 1, "the second closed");
});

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
  await pageShows(a.page, { state: "Stopped", detail: VIEWER, pressed: /^$/ }, TELL, "the holder's page");
  // Its finger still down, it is not told it let go.
  await pageShows(a.page, { seat: /^Press again to drive; the car stays yours for \d\.\d s\.$/ }, TELL, "the holder's seat line");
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
  const TYPES = { html: "text/html; charset=utf-8", js: "text/javascript", css: "text/css" };
  const server = http.createServer((req, res) => {
    const file = req.url.match(/^\/(drive[a-z-]*\.(html|js|css))$/);
    if (file) res.writeHead(200, { "content-type": TYPES[file[2]] }).end(readFileSync(path.join(top, "site", file[1])));
    else if (req.url === "/drive") res.writeHead(204).end();
    else res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const context = await the.browser.newContext({ viewport: { width: 900, height: 700 } });
  // The page first: it keeps asking, so the server's connections are never idle.
  the.opened.push(() => context.close());
  the.opened.push(() => new Promise((ok) => { server.close(ok); server.closeAllConnections(); }));
  const page = await context.newPage();
  const loaded = Date.now();
  await page.goto(`http://127.0.0.1:${server.address().port}/drive.html`);
  await pageShows(page, { state: NOT_CONFIRMED, detail: /^(No connection|Connecting) .*within half a second\.$/ }, TELL, "no connection");
  console.log(`# no connection: "Not confirmed" ${Date.now() - loaded} ms after the page was asked for`);
  await page.hover("[data-command=rover_ahead]");
  await page.mouse.down();
  await new Promise((r) => setTimeout(r, 200));
  const seen = await shows(page);
  assert.deepEqual(seen.pressed, [], "a button lit");
  assert.equal(seen.disabled.length, 7, `all greyed out: ${seen.disabled}`);
  await page.mouse.up();
  await pageShows(page, { detail: "No connection to the car; trying again. The car should stop by itself within half a second." },
    3000, "no connection");
});

// The window losing the focus (another window, the address bar) lets go
// of a held key: its keyup goes elsewhere and never comes here.
test("keyboard: W held, the window loses the focus: the page lets go and the car stops", async () => {
  const { page, sent } = await drivePage();
  await page.keyboard.down("w");
  await driverShows(AHEAD, PRESS, "W down");
  const blurred = Date.now();
  await page.evaluate(() => dispatchEvent(new Event("blur")));
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "blurred");
  console.log(`# blur: stopped ${stopped - blurred} ms later`);
  await pageShows(page, { state: "Stopped", detail: "You let go.", pressed: /^$/ }, TELL, "let go by the blur");
  await eventually(() => sent.filter((l) => l !== "alive").join(" ") === "rover_ahead rover_halt" || sent, "what the page sent");
  await page.keyboard.up("w");
});

// The seven motions' controls on a standard gamepad, and what each drives.
const GAMEPAD = [
  { name: "d-pad up", control: { button: 12 }, command: "rover_ahead", state: "Moving (ahead)" },
  { name: "d-pad down", control: { button: 13 }, command: "rover_astern", state: "Moving (back)" },
  { name: "d-pad left", control: { button: 14 }, command: "rover_portside", state: "Moving (turning left)" },
  { name: "d-pad right", control: { button: 15 }, command: "rover_starboard", state: "Moving (turning right)" },
  { name: "left shoulder", control: { button: 4 }, command: "rover_widdershins", state: "Moving (spinning left)" },
  { name: "right shoulder", control: { button: 5 }, command: "rover_sunwise", state: "Moving (spinning right)" },
  { name: "left stick up", control: { axes: [0.1, -0.9, 0, 0] }, command: "rover_ahead", state: "Moving (ahead)" },
  { name: "left stick left", control: { axes: [-0.95, 0.2, 0, 0] }, command: "rover_portside", state: "Moving (turning left)" },
];

test("a gamepad drives: each control held moves the car, let go it stops", async () => {
  const context = await the.browser.newContext({ viewport: { width: 900, height: 700 } });
  the.opened.push(() => context.close());
  const pad = await standInPad(context);
  const { page, sent } = await drivePage({}, context);
  await pad.connect(page);
  for (const { name, control, command, state } of GAMEPAD) {
    const before = sent.length;
    await pad.set(page, control, true);
    await pageShows(page, { state, pressed: new RegExp(`^${command}$`) }, PRESS, name);
    if (command === "rover_ahead") await driverShows(AHEAD, PRESS, name);
    await pad.set(page, control, false);
    await driverShows(HALTED, SILENCE + SLACK, `${name} let go`);
    await pageShows(page, { state: "Stopped", detail: "You let go.", pressed: /^$/ }, TELL, `${name} let go`);
    await eventually(() => sent.slice(before).filter((l) => l !== "alive").join(" ") === `${command} rover_halt` || sent.slice(before),
      `what ${name} sent`);
  }
});

test("a gamepad: a face button stops with the d-pad held, which does not drive on; the pad gone stops the car", async () => {
  const context = await the.browser.newContext({ viewport: { width: 900, height: 700 } });
  the.opened.push(() => context.close());
  const pad = await standInPad(context);
  const { page } = await drivePage({}, context);
  await pad.connect(page);
  await pad.set(page, { button: 12 }, true);
  await driverShows(AHEAD, PRESS, "d-pad up");
  await pad.set(page, { button: 0 }, true);
  await driverShows(HALTED, SILENCE + SLACK, "the face button");
  await pageShows(page, { state: "Stopped", detail: "You stopped it." }, TELL, "stopped by the pad");
  await pad.set(page, { button: 0 }, false);
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), HALTED, "the held d-pad drove on after the stop");
  await pad.set(page, { button: 12 }, false);
  await pad.set(page, { button: 15 }, true);
  await pageShows(page, { state: "Moving (turning right)" }, PRESS, "pushed anew");
  const gone = Date.now();
  await pad.disconnect(page);
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "the pad gone");
  console.log(`# the gamepad gone: stopped ${stopped - gone} ms later`);
  await pageShows(page, { state: "Stopped", detail: "You let go." }, TELL, "let go by the pad's going");
});

test("the camera full screen by F and the button: the pad and Stop over it, Stop stops and the phone vibrates", async () => {
  const context = await the.browser.newContext({ viewport: { width: 1366, height: 768 } });
  the.opened.push(() => context.close());
  await context.addInitScript(() => {
    window.vibrated = [];
    Object.defineProperty(Navigator.prototype, "vibrate", { configurable: true, value: (p) => { window.vibrated.push(p); return true; } });
  });
  const { page, sent } = await drivePage({}, context);
  const narrow = (await page.locator("#view").boundingBox()).width;
  await page.keyboard.press("f");
  await eventually(() => page.evaluate(() => document.fullscreenElement?.id === "drive-page"), "full screen by F");
  const view = await page.locator("#view").boundingBox();
  console.log(`# full screen: the view ${narrow} px wide before, ${view.width} px after`);
  assert.ok(view.width > narrow, `the view ${view.width} px wide, ${narrow} before`);
  // Stop is on top where it is drawn: a touch there reaches it.
  const onTop = await page.evaluate(() => {
    const stop = document.querySelector("[data-command=rover_halt]");
    const r = stop.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return stop.contains(hit) && r.bottom <= innerHeight && r.right <= innerWidth;
  });
  assert.ok(onTop, "Stop reachable over the camera");
  await holdAhead({ page });
  await page.mouse.up();
  await pageShows(page, { state: "Stopped", detail: "You let go." }, TELL, "let go in full screen");
  await page.click("[data-command=rover_halt]");
  await pageShows(page, { state: "Stopped", detail: "You stopped it." }, TELL, "Stop in full screen");
  await eventually(() => sent.at(-1) === "rover_halt" || sent, "Stop sent");
  assert.ok((await page.evaluate(() => window.vibrated.length)) >= 1, "no vibration on the stop");
  await page.screenshot({ path: path.join(artifacts, "drive-full-screen.png") });
  await page.click("#full");
  await eventually(() => page.evaluate(() => document.fullscreenElement === null), "back from full screen by the button");
});

// The pilot's table full (a client driving and watchers, until the next
// is told `error busy`), a page opened after them is turned away as that
// one was: it says watching is paused, and its Stop still reaches the car,
// on a connection of its own.
test("turned away by a car with too many pages: watching paused, and Stop still stops the car", async () => {
  const context = await the.browser.newContext({ viewport: { width: 900, height: 700 } });
  the.opened.push(() => context.close());
  await giveKey(context, the.rig);
  const base = the.rig.base.replace(/^http:\/\//, "");
  const cookie = await logIn(base, the.rig.key);
  const others = [];
  the.opened.push(async () => { for (const c of others) c.ws.terminate(); });
  const driving = await connect(base, { cookie });
  others.push(driving);
  driving.send("rover_ahead\n");
  const beat = setInterval(() => driving.send("alive\n"), 100);
  the.opened.push(async () => clearInterval(beat));
  await driverShows(AHEAD, PRESS, "another client drives");
  // However large the table, the first one turned away says it is full.
  for (let full = false; !full;) {
    assert.ok(others.length < 1000, "no client turned away");
    const c = await connect(base, { cookie });
    others.push(c);
    full = (await c.wait(/^(seat \w+|error busy)$/)).text === "error busy";
  }
  const page = await context.newPage();
  const sent = framesOf(page);
  // Each of the page's sockets, in order: what it heard, whether it closed.
  const sockets = [];
  page.on("websocket", (ws) => {
    const w = { heard: [], closed: false };
    sockets.push(w);
    ws.on("framereceived", (f) => w.heard.push(String(f.payload)));
    ws.on("close", () => { w.closed = true; });
  });
  await page.goto(`${the.rig.base}/drive.html`);
  await pageShows(page, { state: "Paused", detail: "This car has too many pages open; watching is paused." }, TELL, "turned away");
  const { disabled } = await shows(page);
  assert.deepEqual(disabled.sort(), ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard", "rover_sunwise",
    "rover_widdershins"], "only Stop left");
  await page.screenshot({ path: path.join(artifacts, "drive-paused.png") });
  const asked = Date.now();
  await page.click("[data-command=rover_halt]");
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "the paused page's Stop");
  console.log(`# a paused page's Stop: the car stopped ${stopped - asked} ms after`);
  assert.equal((await shows(page)).state, "Paused", "still paused");
  assert.ok(sent.includes("rover_halt"), `the page's sockets sent ${sent}`);
  // Its next try, a few seconds on, is turned away as well: once the pilot
  // has closed it, the page is still paused, not told it has no connection.
  const tried = sockets.length;
  await eventually(() => (sockets.length > tried && sockets[tried].closed && sockets[tried].heard.includes("error busy\n"))
    || sockets.slice(tried), "the next try turned away and closed", 15000);
  await pageShows(page, { state: "Paused", detail: "This car has too many pages open; watching is paused." }, TELL, "turned away again");
});
