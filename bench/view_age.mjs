// SPDX-License-Identifier: MIT
// How old the camera's picture is when the drive page shows it, and how
// soon a press's answer reaches the page, by touch and by mouse: on the
// rig, in Chromium, through lighttpd. Prints one JSON line of figures.
//
// The stand-in camera draws its clock into each frame (24 blocks in the
// bottom bar: ms modulo 2^24); the page reads it back off the picture it
// has at each animation frame, and a frame's age is the time it was first
// there less the time the camera drew it.
//
// usage: node bench/view_age.mjs [SECONDS] [PRESSES]
import { AHEAD, HALTED, driverShows, touchPad } from "../tests/web/drive-page.mjs";
import { giveKey, launch, startRig, stopRig } from "../tests/web/rig.mjs";
import { quantile, round } from "./quantile.mjs";

const [seconds, presses] = [Number(process.argv[2] || 20), Number(process.argv[3] || 15)];

// In the page: each frame's age at its first showing, over ms.
const ages = (page, ms) => page.evaluate((ms) => new Promise((done) => {
  const img = document.getElementById("view-live");
  const canvas = document.createElement("canvas");
  canvas.width = 640;
  canvas.height = 480;
  const pen = canvas.getContext("2d", { willReadFrequently: true });
  const out = [];
  let last = -1;
  const end = performance.now() + ms;
  const look = () => {
    if (performance.now() > end) return done(out);
    pen.drawImage(img, 0, 0);
    const row = pen.getImageData(640 - 24 * 8, 468, 24 * 8, 1).data;
    let stamp = 0;
    for (let i = 0; i < 24; i++) stamp = stamp * 2 + (row[(i * 8 + 4) * 4] > 127 ? 1 : 0);
    if (stamp !== last) {
      if (last !== -1) out.push(((Date.now() % 2 ** 24) - stamp + 2 ** 24) % 2 ** 24);
      last = stamp;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}), ms);

// In the page: from the press's own event to the state saying it moves.
async function answered(page, press, release) {
  await page.evaluate(() => {
    window.pressAt = null;
    window.answerAt = null;
    document.getElementById("pad").addEventListener("pointerdown", () => { window.pressAt = performance.now(); }, { once: true });
    const state = document.getElementById("state");
    const seen = new MutationObserver(() => {
      if (state.textContent.startsWith("Moving")) { window.answerAt = performance.now(); seen.disconnect(); }
    });
    seen.observe(state, { childList: true, characterData: true, subtree: true });
  });
  await press();
  await driverShows(AHEAD, 8000, "pressed");
  let ms = null;
  for (let i = 0; i < 100 && ms === null; i++) {
    ms = await page.evaluate(() => (window.answerAt ? window.answerAt - window.pressAt : null));
    if (ms === null) await new Promise((r) => setTimeout(r, 20));
  }
  await release();
  await driverShows(HALTED, 8000, "released");
  await new Promise((r) => setTimeout(r, 300));
  return ms;
}

const rig = await startRig("--hold", "23");
const browser = await launch();
const figures = {};
try {
  const desk = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await giveKey(desk, rig);
  const page = await desk.newPage();
  await page.goto(`${rig.base}/drive.html`);
  await page.waitForFunction(() => !document.getElementById("view-live").hidden &&
    Number(document.getElementById("view-live").dataset.frames) > 0, null, { timeout: 20000 });
  await new Promise((r) => setTimeout(r, 1000));
  const seen = await ages(page, seconds * 1000);
  figures.frames = seen.length;
  figures.age_median_ms = quantile(seen, 0.5);
  figures.age_p99_ms = quantile(seen, 0.99);
  const box = await page.locator("[data-command=rover_ahead]").boundingBox();
  const mouse = [];
  for (let i = 0; i < presses; i++) {
    mouse.push(await answered(page, async () => {
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
    }, () => page.mouse.up()));
  }
  await desk.close();
  const phone = await browser.newContext({ viewport: { width: 393, height: 851 }, hasTouch: true, isMobile: true });
  await giveKey(phone, rig);
  const tpage = await phone.newPage();
  await tpage.goto(`${rig.base}/drive.html`);
  await tpage.waitForFunction(() => document.getElementById("seat").textContent.startsWith("Nobody"), null, { timeout: 20000 });
  const { at, touch } = await touchPad(phone, tpage);
  const touches = [];
  for (let i = 0; i < presses; i++) {
    touches.push(await answered(tpage, async () => touch("touchStart", [await at("rover_ahead", 1)]), () => touch("touchEnd", [])));
  }
  await phone.close();
  Object.assign(figures, {
    mouse_answer_median_ms: round(quantile(mouse, 0.5)), mouse_answer_max_ms: round(Math.max(...mouse)),
    touch_answer_median_ms: round(quantile(touches, 0.5)), touch_answer_max_ms: round(Math.max(...touches)),
  });
} finally {
  await browser.close();
  await stopRig(rig);
}
console.log(JSON.stringify(figures));
