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
import { artifacts, chromiumOptions, closeAndStop, eventually, launch, rigDo, startRig } from "./rig.mjs";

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

after(() => closeAndStop(rig, browser));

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
  // The pilot's restart ends the page's connection: asked again, it is
  // told the key was renewed, and so after a reload.
  const RENEWED = "The car's drive key was renewed: scan the new code or type the new key.";
  await keyBoxShown(page);
  await eventually(async () => (await text(page, "detail")) === RENEWED || text(page, "detail"), "renewed said");
  await page.screenshot({ path: path.join(artifacts, "key-renewed-phone.png"), fullPage: true });
  await page.reload();
  await keyBoxShown(page);
  await eventually(async () => (await text(page, "detail")) === RENEWED || text(page, "detail"), "renewed said after a reload");
  await quietFor(1500);
  assert.equal(page.sockets, 1, "only the connection from before the new key");
  await giveKey(page, fresh);
  await connected(page);
});

// The board's back-off holds wrong keys only: however many came first,
// the box stays ready and the right key drives at its first try.
test("many wrong keys: each said wrong, the button never greyed by a wait, and the right key drives at its first try", async () => {
  const page = await drivePage();
  await keyBoxShown(page);
  const said = () => text(page, "key-said");
  const answered = () => page.waitForResponse((r) => r.url().endsWith("/drive") && r.request().method() === "POST");
  const statuses = [];
  for (let i = 0; i < 6; i++) {
    await page.waitForSelector("#key-give:not([disabled])", { timeout: 3000 });
    const answer = answered();
    await giveKey(page, "abcd-efgh-jkmn-pqrs-tvwx-yz01-2345");
    statuses.push((await answer).status());
    await eventually(async () => (await said()) === "That is not this car's key." || said(), `wrong key ${i + 1} said`);
  }
  assert.ok(statuses.includes(429), `the board began a wait: ${statuses}`);
  assert.equal(await page.isDisabled("#key-give"), false, "the button waits for nothing");
  await page.screenshot({ path: path.join(artifacts, "key-many-wrong-phone.png"), fullPage: true });
  assert.equal(page.sockets, 0);
  const answer = answered();
  await giveKey(page, rig.key);
  assert.equal((await answer).status(), 204, "the right key, at once");
  await connected(page);
});

// A link's key is sent once a load, and never by a browser whose cookie
// is good: a page elsewhere that opened the drive page cannot make it send
// key after key by changing its fragment.
test("a #key= link: its key sent once a load, not again on each hashchange, and not at all over a good cookie", async () => {
  const page = await drivePage();
  const posts = [];
  page.on("request", (r) => { if (r.method() === "POST") posts.push(r.postData()); });
  const wrong = "abcd-efgh-jkmn-pqrs-tvwx-yz01-2345";
  await page.goto(`${rig.base}/drive.html#key=${wrong}`);
  await eventually(async () => (await text(page, "key-said")).startsWith("This link's key is not") || text(page, "key-said"), "the link's key refused");
  for (let i = 0; i < 5; i++) {
    await page.evaluate((n) => { location.hash = `key=wrong-${n}`; }, i);
    await eventually(async () => (await page.evaluate(() => location.hash)) === "" || "not yet wiped", `fragment ${i} wiped`);
  }
  await eventually(async () => (await text(page, "key-said")).startsWith("This page has sent a link's key already") || text(page, "key-said"), "the second link said");
  assert.deepEqual(posts, [`key=${wrong}`], "one POST for the load");
  // The right key typed still drives; a link then, over the good cookie, sends nothing.
  await giveKey(page, rig.key);
  await connected(page);
  posts.length = 0;
  await page.goto(`${rig.base}/drive.html#key=${wrong}`);
  await connected(page);
  await page.evaluate(() => { location.hash = "key=another"; });
  await eventually(async () => (await page.evaluate(() => location.hash)) === "" || "not yet wiped", "wiped");
  assert.deepEqual(posts, [], "a browser with a good cookie sends no link's key");
  assert.equal(await page.isVisible("#key-input"), false);
});
