// SPDX-License-Identifier: MIT
// How far apart the leaf's name and its picture change on the drive page:
// on the rig, in Chromium, after each `rover-rig recognize N`. The page
// marks, at each animation frame, when the picture's photo part (above the
// stand-in camera's clock bar) first differs and when the name over it
// changes. Prints one JSON line: each change's picture and name times
// after the command, in ms, and the name's lead (negative) or lag.
//
// usage: node bench/leaf_sync.mjs [CHANGES]
import { giveKey, launch, rigDo, startRig, stopRig } from "../tests/web/rig.mjs";

const changes = Number(process.argv[2] || 6);
const VALUES = ["7", "23"];

const rig = await startRig("--hold", "23");
const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 393, height: 851 } });
  await giveKey(context, rig);
  const page = await context.newPage();
  await page.goto(`${rig.base}/drive.html`);
  await page.waitForFunction(() => document.getElementById("view-leaf").textContent === "Ginkgo Biloba", null, { timeout: 15000 });
  await page.evaluate(() => {
    const live = document.getElementById("view-live");
    const pen = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    pen.canvas.width = 32;
    pen.canvas.height = 20;
    let last = null, name = document.getElementById("view-leaf").textContent;
    window.marks = [];
    const look = () => {
      pen.drawImage(live, 0, 0, live.width, live.height * 0.85, 0, 0, 32, 20);
      const px = pen.getImageData(0, 0, 32, 20).data;
      let sum = 0;
      for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] * 3 + px[i + 2] * 7;
      if (last !== null && Math.abs(sum - last) > 2000) window.marks.push({ what: "picture", at: performance.now() });
      last = sum;
      const now = document.getElementById("view-leaf").textContent;
      if (now !== name) { window.marks.push({ what: "name", at: performance.now(), name: now }); name = now; }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const rows = [];
  for (let i = 0; i < changes; i++) {
    const value = VALUES[i % 2];
    const from = await page.evaluate(() => { window.marks = []; return performance.now(); });
    rigDo("recognize", value);
    await page.waitForFunction(() => window.marks.some((m) => m.what === "name") && window.marks.some((m) => m.what === "picture"),
      null, { timeout: 10000 });
    await page.waitForTimeout(300);
    const marks = await page.evaluate(() => window.marks);
    const picture = marks.find((m) => m.what === "picture").at - from;
    const name = marks.find((m) => m.what === "name").at - from;
    rows.push({ picture_ms: Math.round(picture), name_ms: Math.round(name), name_after_picture_ms: Math.round(name - picture) });
  }
  console.log(JSON.stringify({ changes: rows }));
} finally {
  await browser.close();
  await stopRig(rig);
}
