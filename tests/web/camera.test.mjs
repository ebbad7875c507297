// SPDX-License-Identifier: MIT
// The camera's view on the drive page, on the rig: the stand-in camera's
// stream through lighttpd in Chromium at a phone's size and a desktop's;
// "No camera" in its place when the camera is unplugged or killed, and the
// view again when it is back; the car driven all the while; the leaf
// result over the view. Screenshots in out/artifacts/.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { artifacts, closeAndStop, eventually, giveKey, launch, rigDo, startRig, top } from "./rig.mjs";

const DRIVER = path.join(top, "out", "rig", "driver");
const AHEAD = { value: "0x00", pwm1_speed: "08400", pwm2_speed: "08400", pwm3_speed: "08400", pwm4_speed: "08400" };
const HALTED = { value: "0x00", pwm1_speed: "00000", pwm2_speed: "00000", pwm3_speed: "00000", pwm4_speed: "00000" };
const SIZES = {
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
  desktop: { viewport: { width: 1280, height: 800 } },
};

let rig, browser, cookie;
let opened = [];

// Each attribute's text up to its first zero byte; a read that lands
// mid-write is looked at again by eventually().
function driver() {
  const state = {};
  for (const a of Object.keys(HALTED)) {
    const bytes = readFileSync(path.join(DRIVER, a));
    const end = bytes.indexOf(0);
    state[a] = bytes.subarray(0, end < 0 ? bytes.length : end).toString("latin1");
  }
  return state;
}
const driverShows = (want, what) => eventually(() => JSON.stringify(driver()) === JSON.stringify(want) || driver(), what, 8000);

async function cameraState() {
  return (await (await fetch(`${rig.base}/camera/state`, { headers: { Cookie: cookie } })).json()).result;
}

async function drivePage(size, key = true) {
  const context = await browser.newContext(SIZES[size]);
  opened.push(() => context.close());
  if (key) {
    await giveKey(context, rig);
    cookie = (await context.cookies()).map((c) => `${c.name}=${c.value}`).join("; ");
  }
  const page = await context.newPage();
  await page.goto(`${rig.base}/drive.html`);
  return page;
}

// The view shows a decoded 640x480 frame, and the next one differs.
async function liveFrames(page) {
  await eventually(() => page.evaluate(() => {
    const view = document.getElementById("view-live");
    return (!view.hidden && view.width === 640 && view.height === 480 && Number(view.dataset.frames) > 0) ||
      `hidden ${view.hidden}, ${view.width}x${view.height}, ${view.dataset.frames} frames`;
  }), "the live view");
  const sample = () => page.evaluate(() => {
    const img = document.getElementById("view-live");
    const c = document.createElement("canvas");
    c.width = 640;
    c.height = 480;
    c.getContext("2d").drawImage(img, 0, 0);
    return c.toDataURL("image/png");
  });
  const first = await sample();
  await eventually(async () => (await sample()) !== first || "the same frame", "frames that change");
}

const noCamera = (page) => eventually(() => page.evaluate(() =>
  (document.getElementById("view-live").hidden && !document.getElementById("view-none").hidden &&
   document.getElementById("view-none").textContent === "No camera") || "the view is still shown"), "No camera", 8000);

async function holdAhead(page) {
  await page.hover("[data-command=rover_ahead]");
  await page.mouse.down();
  await driverShows(AHEAD, "pressed");
  await page.mouse.up();
  await driverShows(HALTED, "released");
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rig = await startRig("--hold", "23");
  browser = await launch();
});

afterEach(async () => {
  for (const close of opened) await close().catch(() => {});
  opened = [];
  rigDo("camera", "on");
});

after(() => closeAndStop(rig, browser));

test("on a phone the live view is above the pad, the leaf result over it; the car drives", async () => {
  const page = await drivePage("phone");
  await liveFrames(page);
  const view = await page.locator("#view").boundingBox();
  const pad = await page.locator("#pad").boundingBox();
  assert.ok(view.y + view.height <= pad.y, `view ${JSON.stringify(view)} above the pad ${JSON.stringify(pad)}`);
  assert.ok(view.width >= 0.9 * 390 - 30, `the view spans the phone: ${view.width}`);
  // One look at both: the name goes with a picture that is live, so a
  // frame late on a busy machine takes it away until the next.
  await eventually(() => page.evaluate(() => {
    const leaf = document.getElementById("view-leaf");
    return (leaf.textContent === "Ginkgo Biloba" && leaf.checkVisibility()) || `${leaf.textContent} ${leaf.checkVisibility()}`;
  }), "the leaf result shown over the view");
  await page.screenshot({ path: path.join(artifacts, "drive-camera-phone.png"), fullPage: true });
  await holdAhead(page);
});

test("on a wide screen the live view is beside the pad", async () => {
  const page = await drivePage("desktop");
  await liveFrames(page);
  const view = await page.locator("#view").boundingBox();
  const pad = await page.locator("#pad").boundingBox();
  assert.ok(view.x + view.width <= pad.x && view.y < pad.y + pad.height && pad.y < view.y + view.height,
    `view ${JSON.stringify(view)} beside the pad ${JSON.stringify(pad)}`);
  await eventually(async () => (await page.textContent("#view-leaf")) === "Ginkgo Biloba" || page.textContent("#view-leaf"),
    "the leaf result over the view");
  await page.screenshot({ path: path.join(artifacts, "drive-camera-desktop.png"), fullPage: true });
  await holdAhead(page);
});

test("camera unplugged: No camera in its place, the stream closed, driving as before; plugged in: the view again", async () => {
  const page = await drivePage("phone");
  await liveFrames(page);
  assert.equal((await cameraState()).stream.clients, 1);
  rigDo("camera", "off");
  await noCamera(page);
  await eventually(async () => (await cameraState()).stream.clients === 0 || cameraState(), "the page closed its stream");
  await page.screenshot({ path: path.join(artifacts, "drive-camera-none.png"), fullPage: true });
  await holdAhead(page);
  rigDo("camera", "on");
  await liveFrames(page);
});

test("without the drive key: no picture, the view's place says so", async () => {
  const page = await drivePage("phone", false);
  await eventually(() => page.evaluate(() =>
    (document.getElementById("view-live").hidden && !document.getElementById("view-none").hidden &&
     document.getElementById("view-none").textContent === "No picture without the drive key") ||
    document.getElementById("view-none").textContent), "no picture without the key", 8000);
});

test("camera killed: No camera, then the view again once it is started again", async () => {
  const page = await drivePage("desktop");
  await liveFrames(page);
  rigDo("camera", "kill");
  await noCamera(page);
  await holdAhead(page);
  await liveFrames(page);
});

// "No camera" is the board's word only: the page's own connection coming
// (at load), going and coming back (offline), or the tab shown again never
// says it while the camera is online.
test("the camera online: never No camera at load, offline and back, hidden and shown", async () => {
  const context = await browser.newContext(SIZES.phone);
  opened.push(() => context.close());
  await giveKey(context, rig);
  await context.addInitScript(() => {
    window.viewSaid = [];
    addEventListener("DOMContentLoaded", () => {
      const none = document.getElementById("view-none");
      const look = () => window.viewSaid.push(none.hidden ? "(the picture)" : none.textContent);
      new MutationObserver(look).observe(none, { childList: true, characterData: true, subtree: true, attributes: true });
      look();
    });
  });
  const page = await context.newPage();
  await page.goto(`${rig.base}/drive.html`);
  await liveFrames(page);
  await context.setOffline(true);
  await new Promise((r) => setTimeout(r, 3000));
  await context.setOffline(false);
  await liveFrames(page);
  for (const state of ["hidden", "visible"]) {
    await page.evaluate((state) => {
      Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  }
  await liveFrames(page);
  const said = await page.evaluate(() => window.viewSaid);
  console.log(`# the view said: ${[...new Set(said)].join(" | ")}`);
  assert.ok(!said.includes("No camera"), `No camera said: ${said.join(" | ")}`);
});
