// SPDX-License-Identifier: MIT
// The drive page under a thumb: the pad stays where it is through every
// state, on a phone and a desktop; at large text, zoom and on its side the
// state and Stop stay in view and no label breaks inside a word; axe-core
// finds nothing in any state; a picture of each state at phone size.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { readFileSync } from "node:fs";
import { artifacts, eventually, giveKey, rigDo, top } from "./rig.mjs";
import {
  AHEAD, DESKTOP, HALTED, LOST, NOT_CONFIRMED, PORTSIDE, PRESS, RESTARTED, SILENCE, SLACK, TELL, VIEWER, axe,
  contrast, driverShows, drivePage, holdAhead, laidOut, notConfirmed, pageShows, signal, suite, the, touchPad,
} from "./drive-page.mjs";

suite();

// The phone of the issue: 393 x 851, touch.
const PHONE = { hasTouch: true, isMobile: true, viewport: { width: 393, height: 851 } };
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `drive-${name}.png`) });

// Every change of the status or the key box, in the page itself: the pad's
// buttons' places (in page coordinates) at that moment, with the state.
async function watchPad(page) {
  await page.evaluate(() => {
    window.padSeen = [];
    const look = () => window.padSeen.push({
      state: document.getElementById("state").textContent,
      key: !document.getElementById("key").hidden,
      at: [...document.querySelectorAll("#pad button")].map((b) => {
        const r = b.getBoundingClientRect();
        return [Math.round(r.left + scrollX), Math.round(r.top + scrollY), Math.round(r.width), Math.round(r.height)].join(",");
      }).join(" "),
    });
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    look();
  });
}
const padSeen = (page) => page.evaluate(() => window.padSeen);

for (const [size, options] of [["phone", PHONE], ["desktop", DESKTOP]]) {
  test(`the pad stays put through a press, a release, the faults and the key box, at ${size} size`, async () => {
    const a = await drivePage(options);
    const b = await drivePage(options);
    await watchPad(a.page);
    const steps = [
      ["press", () => holdAhead(a)],
      ["release", async () => { await a.page.mouse.up(); await pageShows(a.page, { state: "Stopped", detail: "You let go." }, TELL, "released"); }],
      ["another viewer's stop", async () => {
        await holdAhead(a);
        await b.page.click("[data-command=rover_halt]");
        await pageShows(a.page, { detail: VIEWER }, TELL, "stopped by the other");
        await a.page.mouse.up();
      }],
      ["offline", async () => {
        await a.context.setOffline(true);
        await pageShows(a.page, { state: NOT_CONFIRMED }, 2 * TELL, "offline");
        await a.context.setOffline(false);
        await pageShows(a.page, { state: "Stopped" }, 10000, "back");
      }],
      ["the pilot killed", async () => {
        await signal("rover_pilot", "SIGKILL");
        await pageShows(a.page, { state: "Stopped", detail: RESTARTED }, 10000, "a new pilot");
      }],
      ["the key forgotten: the key box", async () => {
        await a.page.click("#forget");
        await pageShows(a.page, { state: "Not connected" }, TELL, "no key");
      }],
      ["the key given: the box gone", async () => {
        await a.page.fill("#key-input", the.rig.key);
        await a.page.click("#key-give");
        await pageShows(a.page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "the key given");
      }],
    ];
    for (const [, step] of steps) await step();
    const seen = await padSeen(a.page);
    const places = [...new Set(seen.map((s) => s.at))];
    const states = [...new Set(seen.map((s) => `${s.state}${s.key ? " (key box)" : ""}`))];
    console.log(`# ${size}: ${seen.length} changes seen, states: ${states.join(" | ")}`);
    console.log(`# ${size}: the pad's buttons (x,y,w,h): ${places.join("  //  ")}`);
    assert.equal(places.length, 1, `the pad moved: ${places.join("\n")}`);
    for (const want of ["Moving (ahead)", "Stopping…", "Stopped", NOT_CONFIRMED, "Not connected"]) {
      assert.ok(seen.some((s) => s.state === want), `never seen: ${want}`);
    }
  });
}

// Large text, zoom, on its side: the page fits the width, every label
// breaks only between its words, the camera view fits the free height, and
// once Stop is scrolled to, it and the state are both in view, Stop not
// under the pinned state.
const SCREENS = [
  { name: "phone", options: PHONE },
  { name: "phone, 32 px default font", options: PHONE, defaultFont: 32 },
  { name: "phone on its side, 32 px default font", options: { ...PHONE, viewport: { width: 851, height: 393 } }, defaultFont: 32 },
  { name: "phone, 200 % text", options: PHONE, fontSize: "200%" },
  { name: "phone on its side, 200 % text", options: { ...PHONE, viewport: { width: 851, height: 393 } }, fontSize: "200%" },
  { name: "phone on its side", options: { ...PHONE, viewport: { width: 851, height: 393 } } },
  { name: "phone, 200 % zoom", options: { ...PHONE, viewport: { width: 196, height: 425 }, deviceScaleFactor: 4 } },
  { name: "desktop, 200 % zoom", options: { viewport: { width: 640, height: 400 }, deviceScaleFactor: 2 } },
  { name: "desktop, 400 % zoom", options: { viewport: { width: 320, height: 200 }, deviceScaleFactor: 4 } },
];

// Each line of the car's state whole: not cut at its end, not clipped away.
const cutLines = (page) => page.evaluate(() => ["state", "detail", "seat", "notice"].flatMap((id) => {
  const e = document.getElementById(id);
  const s = getComputedStyle(e);
  const out = [];
  if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) out.push(`#${id} cut: ${e.textContent}`);
  if (s.clipPath !== "none" || s.display === "none" || s.visibility === "hidden") out.push(`#${id} hidden`);
  return out;
}));

for (const { name, options, fontSize, defaultFont } of SCREENS) {
  test(`${name}: fits, nothing of the state cut, no label broken inside a word, the state and Stop in view while driving`, async () => {
    const held = await drivePage(options);
    if (defaultFont) {
      // The browser's own setting for its default font, as a person sets it.
      const cdp = await held.context.newCDPSession(held.page);
      await cdp.send("Page.setFontSizes", { fontSizes: { standard: defaultFont } });
      await held.page.reload();
      await pageShows(held.page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "stopped, nobody driving");
    }
    // Through the CSSOM, which the page's content policy allows, as a
    // browser's own text size setting would.
    if (fontSize) await held.page.evaluate((size) => { document.documentElement.style.fontSize = size; }, fontSize);
    await laidOut(held.page);
    const widths = await held.page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    assert.ok(widths[0] <= widths[1], `${widths[0]} px wide in ${widths[1]}`);
    const broken = await held.page.evaluate(() => [...document.querySelectorAll("#pad .label")].flatMap((label) => {
      const text = label.firstChild;
      const out = [];
      if (label.parentElement.scrollWidth > label.parentElement.clientWidth + 1) out.push(`${text.data}: wider than its button`);
      for (const m of text.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(text, m.index);
        range.setEnd(text, m.index + m[0].length);
        if (range.getClientRects().length !== 1) out.push(`${m[0]} broken`);
      }
      return out;
    }));
    assert.deepEqual(broken, [], "labels");
    const fit = await held.page.evaluate(() => [document.getElementById("view").getBoundingClientRect().height,
      innerHeight - document.getElementById("status").getBoundingClientRect().height]);
    assert.ok(fit[0] <= fit[1] + 1, `the view ${fit[0]} px high, ${fit[1]} px free`);
    // Scrolled to it, the whole view is on screen below the state: its time stamp too.
    await held.page.locator("#view").scrollIntoViewIfNeeded();
    const seen = await held.page.evaluate(() => [document.getElementById("view").getBoundingClientRect().bottom, innerHeight,
      document.getElementById("view").getBoundingClientRect().top, document.getElementById("status").getBoundingClientRect().bottom]);
    assert.ok(seen[0] <= seen[1] + 1 && seen[2] >= seen[3] - 1, `the view at ${seen[2]}..${seen[0]}, the state to ${seen[3]}, of ${seen[1]}`);
    assert.deepEqual(await cutLines(held.page), [], "the state's lines, stopped");
    const { at, touch } = await touchPad(held.context, held.page);
    await held.page.locator("[data-command=rover_halt]").scrollIntoViewIfNeeded();
    // Left, in Stop's row: in view with it.
    await touch("touchStart", [await at("rover_portside", 1)]);
    await driverShows(PORTSIDE, PRESS, "touched");
    await pageShows(held.page, { state: "Moving (turning left)" }, TELL, "moving");
    const state = await held.page.locator("#status").boundingBox();
    const stop = await held.page.locator("[data-command=rover_halt]").boundingBox();
    const height = await held.page.evaluate(() => innerHeight);
    assert.ok(state.y >= 0 && state.y + state.height <= height, `the state at ${state.y}..${state.y + state.height} of ${height}`);
    assert.ok(stop.y >= state.y + state.height - 1 && stop.y + stop.height <= height + 1,
      `Stop at ${stop.y}..${stop.y + stop.height}, the state to ${state.y + state.height}, of ${height}`);
    assert.deepEqual(await cutLines(held.page), [], "the state's lines, moving");
    await shot(held.page, name.replace(/[^a-z0-9]+/g, "-"));
    await touch("touchEnd", []);
    await driverShows(HALTED, SILENCE + SLACK, "lifted");
  });
}

for (const [size, options] of [["phone", PHONE], ["desktop", DESKTOP]]) {
  test(`axe-core finds nothing on the home page and the drive page, stopped, moving and not confirmed, at ${size} size`, async () => {
    const context = await the.browser.newContext(options);
    the.opened.push(() => context.close());
    const home = await context.newPage();
    await home.goto(`${the.rig.base}/home.html`);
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

// Each state at phone size, for people to look at, axe-core on each.
test("each state at phone size: a picture, and axe-core finds nothing", async () => {
  const context = await the.browser.newContext(PHONE);
  the.opened.push(() => context.close());
  const first = await context.newPage();
  await first.goto(`${the.rig.base}/drive.html`);
  await pageShows(first, { state: "Not connected", detail: "This browser needs the drive key." }, TELL, "the first visit");
  assert.equal(await first.getAttribute("#state", "class"), "waiting", "the first visit is calm");
  await shot(first, "first-visit");
  await axe(first, "the first visit");
  await giveKey(context, the.rig);
  await first.reload();
  await pageShows(first, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "stopped");
  await shot(first, "stopped");
  await axe(first, "stopped");
  const { at, touch } = await touchPad(context, first);
  await touch("touchStart", [await at("rover_ahead", 1)]);
  await driverShows(AHEAD, PRESS, "touched");
  await pageShows(first, { state: "Moving (ahead)" }, TELL, "moving");
  await shot(first, "moving");
  await axe(first, "moving");
  // Stopping, held there: the pilot frozen just before the release.
  await signal("rover_pilot", "SIGSTOP");
  await touch("touchEnd", []);
  await pageShows(first, { state: "Stopping…" }, TELL, "stopping");
  await shot(first, "stopping");
  await axe(first, "stopping");
  await notConfirmed(first, Date.now(), "no confirmation");
  await shot(first, "not-confirmed");
  await axe(first, "not confirmed");
  const pairs = await first.$$eval("#pad button", (pad) => pad.map((b) => {
    const s = getComputedStyle(b);
    return [b.dataset.command, s.color, s.backgroundColor];
  }));
  for (const [command, fg, bg] of pairs) assert.ok(contrast(fg, bg) >= 4.5, `${command} greyed out: ${fg} on ${bg}`);
  await pageShows(first, { state: "Stopped", detail: RESTARTED }, 10000, "the pilot restarted");
  await shot(first, "restarted");
  await axe(first, "restarted");
  await holdAhead({ page: first });
  await context.setOffline(true);
  await driverShows(HALTED, SILENCE + SLACK, "offline");
  await first.mouse.up();
  await context.setOffline(false);
  await pageShows(first, { state: "Stopped", detail: LOST }, 10000, "lost");
  await shot(first, "lost");
  await axe(first, "lost");
  const other = await context.newPage();
  await other.goto(`${the.rig.base}/drive.html`);
  await pageShows(other, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "the other page");
  await holdAhead({ page: other });
  // Another drives: the state moved on, and the old reason went.
  await pageShows(first, { state: "Moving (ahead)", detail: "Someone else is driving.", notice: "" }, TELL, "watching");
  await shot(first, "watching");
  await axe(first, "watching");
  await other.mouse.up();
  await other.close();
});

test("without JavaScript: the key box is there, and the page says driving needs it", async () => {
  const context = await the.browser.newContext({ ...PHONE, javaScriptEnabled: false });
  the.opened.push(() => context.close());
  const page = await context.newPage();
  await page.goto(`${the.rig.base}/drive.html`);
  assert.equal(await page.isVisible("#key-input"), true, "the key box");
  assert.match(await page.textContent("#detail"), /^Driving needs JavaScript/);
  await shot(page, "no-javascript");
});

test("the car monitor fits inside the page: nothing of it cut off", async () => {
  for (const options of [PHONE, DESKTOP]) {
    const { page } = await drivePage(options);
    const frame = await (await page.waitForSelector("#monitor")).contentFrame();
    await frame.waitForSelector("#ch3");
    const cut = await frame.evaluate(() => [document.documentElement.scrollWidth - innerWidth,
      document.documentElement.scrollHeight - innerHeight]);
    assert.deepEqual(cut, [0, 0], `the monitor's overflow (width, height) at ${options.viewport.width} px`);
  }
});

// What is said once: the leaf's name (over the view), our own words when
// there is no leaf (not the leaf page's, doubled); keys only where there is
// a keyboard.
test("the leaf's name once, no leaf said once in our words, keyboard hints only with a keyboard", async () => {
  const count = (text, part) => text.split(part).length - 1;
  for (const [size, options, keys] of [["phone", PHONE, false], ["desktop", DESKTOP, true]]) {
    const { page } = await drivePage(options);
    // One look: the name goes with a live picture, and a frame late on a
    // busy machine takes it away until the next.
    await eventually(async () => {
      const [leaf, text] = await page.evaluate(() => [document.getElementById("view-leaf").textContent, document.body.innerText]);
      return (leaf === "Ginkgo Biloba" && count(text, leaf) === 1) || text;
    }, `the leaf's name once at ${size} size`);
    const shown = await page.evaluate(() => [...document.querySelectorAll("#pad .key, #hint .keyboard")]
      .map((e) => getComputedStyle(e).display !== "none"));
    assert.deepEqual([...new Set(shown)], [keys], `keyboard hints at ${size} size`);
  }
  rigDo("recognize", "none");
  try {
    const { page } = await drivePage(PHONE);
    const NO_LEAF = "No leaf seen: hold one in front of the camera.";
    await eventually(async () => (await page.textContent("#view-leaf")) === NO_LEAF || page.textContent("#view-leaf"), "no leaf");
    const text = await page.evaluate(() => document.body.innerText);
    assert.equal(count(text, NO_LEAF), 1, text);
    assert.equal(count(text, "Please put a leaf"), 0, text);
    await shot(page, "no-leaf");
  } finally {
    rigDo("recognize", "23");
  }
});

// The camera frozen (its process stopped, its stream open): after two of
// its frame intervals the picture says it is old, the leaf's name leaves
// it and "live" is no longer said; frames again, and all comes back.
test("an old picture says so, without the leaf's name over it, and is not called live", async () => {
  const { page } = await drivePage(PHONE);
  const view = () => page.evaluate(() => ({
    old: document.getElementById("view-old").textContent, leaf: document.getElementById("view-leaf").textContent,
    label: document.getElementById("view-live").getAttribute("aria-label"), frames: Number(document.getElementById("view-live").dataset.frames || 0),
  }));
  const LIVE = "What the car's camera sees, live";
  await eventually(async () => { const v = await view(); return (v.frames > 3 && v.leaf === "Ginkgo Biloba" && v.label === LIVE) || v; }, "live");
  await shot(page, "picture-live");
  const camera = Number(readFileSync(path.join(top, "out", "rig", "run", "camera", "pid"), "utf8"));
  process.kill(camera, "SIGSTOP");
  try {
    await eventually(async () => {
      const v = await view();
      return (/^Old picture: no new frame for \d+\.\d s$/.test(v.old) && v.leaf === "" &&
        v.label === "The car's camera: its last picture, no longer live") || v;
    }, "the picture old");
    await shot(page, "picture-old");
  } finally {
    process.kill(camera, "SIGCONT");
  }
  await eventually(async () => { const v = await view(); return (v.old === "" && v.leaf === "Ginkgo Biloba" && v.label === LIVE) || v; },
    "live again");
});
