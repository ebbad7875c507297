// SPDX-License-Identifier: MIT
// The drive key in the browser, on the rig: the drive page asks for the key
// before anything else and never knocks again by itself when refused; the
// key given once is kept across a reload and a browser restart; "forget"
// and a new key on the board take it away; too many wrong keys say how
// long to wait.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { artifacts, chromiumOptions, eventually, launch, rigDo, startRig, stopRig } from "./rig.mjs";

let rig, browser;
let opened = [];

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

// A page of the drive page in a context of its own (a browser profile of
// its own unless one is given), counting the WebSockets it opens.
async function drivePage(context) {
  if (!context) {
    context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    opened.push(() => context.close());
  }
  const page = await context.newPage();
  page.sockets = 0;
  page.on("websocket", () => page.sockets++);
  await page.goto(`${rig.base}/drive.html`);
  return page;
}

const text = (page, id) => page.textContent(`#${id}`);
const keyBoxShown = (page) => eventually(async () => (await page.isVisible("#key-input")) || "no key box", "the key box");
const connected = (page) => eventually(async () => (await text(page, "seat")).startsWith("Nobody has the car") || text(page, "seat"),
  "connected, the car free", 8000);

async function giveKey(page, typed) {
  await page.fill("#key-input", typed);
  await page.click("#key-give");
}

// Long enough for a reconnecting page to have knocked several times.
const quietFor = (ms) => new Promise((r) => setTimeout(r, ms));

test("a browser without the key gets the key box, and no connection is tried", async () => {
  const page = await drivePage();
  await keyBoxShown(page);
  assert.equal(await text(page, "detail"), "This browser needs the drive key.");
  // Nothing has moved: no key yet is no alarm.
  assert.equal(await text(page, "state"), "Not connected");
  assert.equal(await page.getAttribute("#state", "class"), "waiting");
  assert.equal(await page.isDisabled("[data-command=rover_ahead]"), true);
  await page.screenshot({ path: path.join(artifacts, "key-box-phone.png"), fullPage: true });
  // Evaluated by the test's own channel: the page's policy admits no inline
  // script tag, as it should.
  await page.evaluate(readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "node_modules", "axe-core", "axe.min.js"), "utf8"));
  const found = await page.evaluate(async () => (await window.axe.run(document.getElementById("key"),
    { runOnly: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] })).violations.map((v) => `${v.id}: ${v.help}`));
  assert.deepEqual(found, [], "axe-core on the key box");
  await quietFor(3000);
  assert.equal(page.sockets, 0, "the page knocked at /drive without the key");
});

test("a wrong key is said to be wrong, and nothing connects; the right key, typed as on a phone, drives", async () => {
  const page = await drivePage();
  await keyBoxShown(page);
  await giveKey(page, "abcd-efgh-jkmn-pqrs-tvwx-yz01-2345");
  await eventually(async () => (await text(page, "key-said")) === "That is not this car's key." || text(page, "key-said"), "wrong key said");
  await quietFor(1500);
  assert.equal(page.sockets, 0);
  await giveKey(page, rig.key.toUpperCase().replace(/-/g, " "));
  await connected(page);
  assert.equal(await page.isVisible("#key-input"), false, "the key box is gone");
  assert.equal(await page.isVisible("#forget"), true, "the forget link is there");
  assert.equal(page.sockets, 1);
  // Kept across a reload: no key box, straight to driving.
  await page.reload();
  await connected(page);
  assert.equal(await page.isVisible("#key-input"), false);
});

test("the key is kept across a browser restart with the same profile", async () => {
  const profile = mkdtempSync(path.join(os.tmpdir(), "rover-profile-"));
  opened.push(async () => rmSync(profile, { recursive: true, force: true }));
  let context = await chromium.launchPersistentContext(profile, { ...chromiumOptions(), viewport: { width: 390, height: 844 } });
  let page = await drivePage(context);
  await keyBoxShown(page);
  await giveKey(page, rig.key);
  await connected(page);
  await context.close();
  context = await chromium.launchPersistentContext(profile, { ...chromiumOptions(), viewport: { width: 390, height: 844 } });
  opened.push(() => context.close());
  page = await drivePage(context);
  await connected(page);
  assert.equal(await page.isVisible("#key-input"), false, "the key was asked again after the restart");
});

test("forget this browser: the key box again, also after a reload", async () => {
  const page = await drivePage();
  await keyBoxShown(page);
  await giveKey(page, rig.key);
  await connected(page);
  await page.click("#forget");
  await keyBoxShown(page);
  assert.equal(await text(page, "detail"), "This browser no longer holds the car's drive key.");
  await page.reload();
  await keyBoxShown(page);
  assert.equal(await page.context().cookies().then((c) => c.length), 0, "the cookie is gone");
});

test("a new key on the board: the old key's browser is asked again, and the new key drives", async () => {
  const page = await drivePage();
  await keyBoxShown(page);
  await giveKey(page, rig.key);
  await connected(page);
  const fresh = rigDo("key", "--new").trim();
  assert.notEqual(fresh, rig.key);
  assert.equal(rigDo("key").trim(), fresh, "rover-rig key prints the new key");
  rig.key = fresh;
  await page.reload();
  await keyBoxShown(page);
  await quietFor(1500);
  assert.equal(page.sockets, 1, "only the connection from before the new key");
  await giveKey(page, fresh);
  await connected(page);
});

test("too many wrong keys: the page says how long to wait, and the right key waits too", async () => {
  const page = await drivePage();
  await keyBoxShown(page);
  const said = () => text(page, "key-said");
  const answered = () => page.waitForResponse((r) => r.url().endsWith("/drive") && r.request().method() === "POST");
  for (let i = 0; i < 3; i++) {
    await page.waitForSelector("#key-give:not([disabled])");
    const answer = answered();
    await giveKey(page, "abcd-efgh-jkmn-pqrs-tvwx-yz01-2345");
    assert.equal((await answer).status(), 403);
  }
  await eventually(async () => (await said()) === "That is not this car's key. Wait 1 s before the next try." || said(), "the wait said");
  assert.equal(await page.isDisabled("#key-give"), true, "the button waits out the wait");
  // Sent all the same (Enter in a form whose button waits), the right key
  // gets the 429 and the page says so.
  await page.fill("#key-input", rig.key);
  const answer = answered();
  await page.evaluate(() => document.getElementById("key-form").requestSubmit());
  assert.equal((await answer).status(), 429);
  await eventually(async () => /^Too many wrong keys from here: try again in [12] s\.$/.test(await said()) || said(), "the 429 said");
  await page.screenshot({ path: path.join(artifacts, "key-wait-phone.png"), fullPage: true });
  assert.equal(page.sockets, 0);
  await page.waitForSelector("#key-give:not([disabled])", { timeout: 3000 });
  // The wait over, it says so by going.
  assert.equal(await said(), "", "the wait's words stay after the wait");
  await giveKey(page, rig.key);
  await connected(page);
});

// A wait of several seconds: the page counts it down, second by second,
// and the wait's words go when it is over.
test("a longer wait counts down and clears itself", async () => {
  const page = await drivePage();
  await keyBoxShown(page);
  const answered = () => page.waitForResponse((r) => r.url().endsWith("/drive") && r.request().method() === "POST");
  let wait = 0;
  while (wait < 2) {
    await page.waitForSelector("#key-give:not([disabled])", { timeout: 10000 });
    const answer = answered();
    await giveKey(page, "abcd-efgh-jkmn-pqrs-tvwx-yz01-2345");
    wait = Number((await answer).headers()["retry-after"] || 0);
  }
  await page.evaluate(() => {
    window.saidSeen = [];
    const said = document.getElementById("key-said");
    new MutationObserver(() => window.saidSeen.push(said.textContent)).observe(said, { childList: true, characterData: true, subtree: true });
  });
  await page.waitForSelector("#key-give:not([disabled])", { timeout: (wait + 2) * 1000 });
  const seen = await page.evaluate(() => window.saidSeen);
  const counts = seen.map((t) => Number((t.match(/Wait (\d+) s/) || [])[1])).filter((n) => n);
  assert.deepEqual(counts, Array.from({ length: wait - 1 }, (_, i) => wait - 1 - i), `counted down from ${wait}: ${JSON.stringify(seen)}`);
  assert.equal(seen.at(-1), "That is not this car's key.", "the wait's words went");
  await giveKey(page, rig.key);
  await connected(page);
});
