// SPDX-License-Identifier: MIT
// When something between the drive page and the car fails while a person
// drives, or the person goes away: the car stops within its timeouts, the
// page says it cannot know meanwhile, and afterwards why the car stopped,
// in the words for that cause, and never drives on without a new press.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { eventually, giveKey } from "./rig.mjs";
import {
  HALTED, LOST, PORTSIDE, PRESS, QUIET, RESTARTED, SILENCE, SLACK, TELL, WATCHDOG, driver, driverShows, drivePage,
  holdAhead, launchServer, notConfirmed, pageShows, shows, signal, suite, the,
} from "./drive-page.mjs";

suite();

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
    after: { state: "Stopped", detail: RESTARTED },
  },
  {
    name: "the web server is frozen (SIGSTOP)",
    fault: () => signal("lighttpd", "SIGSTOP"),
    car: HALTED,
    within: SILENCE + SLACK,
    mend: () => signal("lighttpd", "SIGCONT"),
    after: { state: "Stopped", detail: LOST },
  },
  {
    name: "the browser is offline for 5 s",
    fault: ({ context }) => context.setOffline(true),
    car: HALTED,
    within: SILENCE + SLACK,
    mend: async ({ context }) => { await new Promise((r) => setTimeout(r, 5000)); await context.setOffline(false); },
    // Back online, no backlog of heartbeats trips the pilot's flood check.
    after: { state: "Stopped", detail: LOST, notice: "" },
  },
  {
    name: "the pilot is killed (SIGKILL)",
    fault: () => signal("rover_pilot", "SIGKILL"),
    car: HALTED,
    within: SLACK,
    mend: async () => {},
    after: { state: "Stopped", detail: RESTARTED },
  },
];

for (const { name, fault, car, within, mend, after: then } of FAULTS) {
  test(`holding Ahead, ${name}: the page says it is not confirmed`, async () => {
    const held = await drivePage();
    await holdAhead(held);
    const at = Date.now();
    await fault(held);
    // Mended whether the case passed or not: a web server left frozen
    // would time out every case after this one.
    try {
      const stopping = car && driverShows(car, within, name);
      await notConfirmed(held.page, at, name);
      const { disabled, detail } = await shows(held.page);
      assert.equal(disabled.length >= 6, true, `the pad is greyed out: ${disabled}`);
      assert.notEqual(detail, "", "it says why it cannot know");
      if (car) console.log(`# ${name}: the car stopped ${(await stopping) - at} ms after`);
    } finally {
      await mend(held);
    }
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

// How the person goes away while holding a button, and what stops the car.
// said: what a page opened afterwards says of why the car stopped: its
// pilot's greeting tells of a drive from before this visit, which is no
// news to it, so nothing.
const GONE = [
  { name: "the tab is closed", away: async ({ page }) => page.close(), said: "" },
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
    if (said !== undefined) await pageShows((await drivePage()).page, { state: "Stopped", detail: said }, TELL, "a page opened afterwards");
  });
}

test("holding a button, the browser process is killed: the car stops at once", async () => {
  const server = await launchServer();
  the.opened.push(async () => server.process().kill("SIGKILL"));
  const other = await chromium.connect(server.wsEndpoint());
  const page = await other.newPage();
  await giveKey(page.context(), the.rig);
  await page.goto(`${the.rig.base}/drive.html`);
  await pageShows(page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "stopped, nobody driving");
  await page.hover("[data-command=rover_portside]");
  await page.mouse.down();
  await driverShows(PORTSIDE, PRESS, "pressed");
  const killed = Date.now();
  server.process().kill("SIGKILL");
  const stopped = await driverShows(HALTED, SILENCE + SLACK, "killed");
  console.log(`# the browser process killed: stopped ${stopped - killed} ms later`);
});

test("holding a button, the page freezes and wakes: it says it went quiet itself, and does not drive on", async () => {
  const held = await drivePage();
  await holdAhead(held);
  const cdp = await held.context.newCDPSession(held.page);
  await cdp.send("Debugger.enable");
  await cdp.send("Debugger.pause");
  await driverShows(HALTED, SILENCE + SLACK, "frozen");
  await cdp.send("Debugger.resume");
  await pageShows(held.page, { state: "Stopped", detail: QUIET }, 6000, "awake, and why it stopped");
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), HALTED, "drove on without a new press");
  await held.page.mouse.up();
});

// The "what went wrong" line keeps the last fault, in the same words, while
// the car stays stopped; once the car's state moves on (another drives),
// or this page presses, it is over.
test("the last fault stays said until the car moves on", async () => {
  const a = await drivePage();
  const b = await drivePage();
  await holdAhead(a);
  await a.context.setOffline(true);
  await driverShows(HALTED, SILENCE + SLACK, "offline");
  await a.page.mouse.up();
  await a.context.setOffline(false);
  await pageShows(a.page, { state: "Stopped", detail: LOST }, 10000, "back, and why it stopped");
  await pageShows(b.page, { seat: /^Nobody has the car/ }, 6000, "the seat free for the other page");
  await pageShows(a.page, { state: "Stopped", detail: LOST, seat: /^Nobody has the car/ }, 6000, "the seat free, the fault still said");
  await holdAhead(b);
  await pageShows(a.page, { state: "Moving (ahead)", detail: "Someone else is driving.", notice: "" }, TELL, "another drives");
  await b.page.mouse.up();
  await pageShows(a.page, { state: "Stopped", detail: "The person driving let go.", notice: "" }, TELL, "the other let go");
  await pageShows(a.page, { seat: /^Nobody has the car/ }, 4000, "the seat freed");
  await holdAhead(a);
  assert.equal((await shows(a.page)).notice, "", "the next press clears it");
  await a.page.mouse.up();
});

test("after a lost connection the page says why the car stopped, and does not drive on", async () => {
  const held = await drivePage();
  await holdAhead(held);
  await held.context.setOffline(true);
  await driverShows(HALTED, SILENCE + SLACK, "offline");
  await held.context.setOffline(false);
  await pageShows(held.page, { state: "Stopped", detail: LOST }, 10000, "back, and why it stopped");
  await new Promise((r) => setTimeout(r, 2 * SILENCE));
  assert.deepEqual(await driver(), HALTED, "drove on without a new press");
  await held.page.mouse.up();
});

// "Not confirmed" with this page's socket still open (the web server
// frozen): the six motions greyed out and Stop not, and a click on Stop
// goes out as rover_halt all the same.
test("not confirmed with the socket open: exactly the six motions greyed out, and Stop sends rover_halt", async () => {
  const held = await drivePage();
  await holdAhead(held);
  const at = Date.now();
  await signal("lighttpd", "SIGSTOP");
  try {
    await notConfirmed(held.page, at, "the web server frozen");
    const { disabled } = await shows(held.page);
    assert.deepEqual(disabled.sort(), ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard", "rover_sunwise",
      "rover_widdershins"], "greyed out");
    await held.page.mouse.up();
    const before = held.sent.length;
    await held.page.click("[data-command=rover_halt]");
    await eventually(() => held.sent.slice(before).includes("rover_halt") || held.sent.slice(before), "Stop sent while not confirmed");
  } finally {
    await signal("lighttpd", "SIGCONT");
  }
  await driverShows(HALTED, SILENCE + SLACK, "halted");
});
