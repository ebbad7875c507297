// SPDX-License-Identifier: MIT
// Press to car by gamepad beside press to car by touch: on the rig, in
// Chromium, through lighttpd and the pilot to the stand-in driver's files.
// Each press is timed from the moment this script hands it to the browser
// (a CDP touch; the stand-in gamepad's button set in the page) to the
// moment the driver's files hold Ahead's values, read every 2 ms. The
// gamepad is read by the page every 20 ms while connected, so its figure
// carries up to one such interval more. Prints one JSON line of figures.
//
// usage: node bench/gamepad.mjs [PRESSES]
import { readFile } from "node:fs/promises";
import path from "node:path";
import { AHEAD, DRIVER, HALTED, driverShows, standInPad, touchPad } from "../tests/web/drive-page.mjs";
import { giveKey, launch, startRig, stopRig } from "../tests/web/rig.mjs";
import { quantile, round } from "./quantile.mjs";

const presses = Number(process.argv[2] || 20);

// The first speed attribute alone: Ahead's value there is the motion's.
async function carMoves(from) {
  for (;;) {
    const bytes = await readFile(path.join(DRIVER, "pwm1_speed"));
    const end = bytes.indexOf(0);
    if (bytes.subarray(0, end < 0 ? bytes.length : end).toString("latin1") === AHEAD.pwm1_speed) return performance.now() - from;
    if (performance.now() - from > 8000) throw new Error("the press never reached the car");
    await new Promise((r) => setTimeout(r, 2));
  }
}

async function ready(page) {
  for (;;) {
    const seat = await page.textContent("#seat");
    if (seat.startsWith("Nobody has the car")) return;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Each press from a stopped car and a free seat: the release's own halt
// and the seat's countdown over first.
async function measure(page, press, release) {
  const out = [];
  for (let i = 0; i < presses; i++) {
    await ready(page);
    const from = performance.now();
    await press();
    out.push(await carMoves(from));
    await release();
    await driverShows(HALTED, 8000, "released");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  }
  return out;
}

const rig = await startRig("--hold", "23");
const browser = await launch();
try {
  const figures = {};
  const phone = await browser.newContext({ hasTouch: true, isMobile: true, viewport: { width: 393, height: 851 } });
  const pad = await standInPad(phone);
  await giveKey(phone, rig);
  const page = await phone.newPage();
  await page.goto(`${rig.base}/drive.html`);
  await ready(page);
  const { at, touch } = await touchPad(phone, page);
  const ahead = await at("rover_ahead", 1);
  const touches = await measure(page, () => touch("touchStart", [ahead]), () => touch("touchEnd", []));
  await pad.connect(page);
  const pads = await measure(page, () => pad.set(page, { button: 12 }, true), () => pad.set(page, { button: 12 }, false));
  for (const [name, xs] of [["touch", touches], ["gamepad", pads]]) {
    figures[`${name}_to_car_median_ms`] = round(quantile(xs, 0.5));
    figures[`${name}_to_car_p90_ms`] = round(quantile(xs, 0.9));
    figures[`${name}_to_car_max_ms`] = round(Math.max(...xs));
  }
  figures.presses = presses;
  console.log(JSON.stringify(figures));
} finally {
  await browser.close();
  await stopRig(rig);
}
