// SPDX-License-Identifier: MIT
// The first drive from a card, as a phone shows it: the drive page at
// 393x851, given the board's key, the Ahead button held until the page
// says the car moves; a screenshot then, and the button let go until it
// says the car stopped. Prints one JSON line of what it saw.
// usage: node drive_shot.mjs HOST:PORT KEY OUT.png
import { launch } from "../web/rig.mjs";

const [base, key, out] = process.argv.slice(2);
const seen = {};
const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 393, height: 851 }, deviceScaleFactor: 2 });
  const given = await context.request.post(`http://${base}/drive`, { form: { key }, headers: { Connection: "close" } });
  seen.key = given.status();
  const page = await context.newPage();
  await page.goto(`http://${base}/drive.html`);
  await page.waitForSelector("#state.stopped", { timeout: 60000 });
  await page.hover("[data-command=rover_ahead]");
  await page.mouse.down();
  await page.waitForSelector("#state.moving", { timeout: 30000 });
  seen.moving = await page.textContent("#state");
  await page.screenshot({ path: out });
  await page.mouse.up();
  await page.waitForSelector("#state.stopped", { timeout: 30000 });
  seen.stopped = await page.textContent("#state");
} catch (e) {
  seen.error = e.message;
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
