// SPDX-License-Identifier: MIT
// The drive page opened by a link holding the key (#key=KEY, as the
// board's QR code has it): the key leaves the address bar and the history
// first, reaches the board only in the key's own POST, and drives; a wrong
// key or a fragment that cannot be a key is said plainly and changes
// nothing. And the page under the strict content policy the board serves.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { artifacts, chromiumOptions, eventually, giveKey, top } from "./rig.mjs";
import {
  AHEAD, HALTED, PRESS, SILENCE, SLACK, TELL, axe, driverShows, holdAhead, pageShows, suite, the,
} from "./drive-page.mjs";

suite();

const PHONE = { hasTouch: true, isMobile: true, viewport: { width: 393, height: 851 } };
const ACCESS_LOG = path.join(top, "out", "rig", "lighttpd-access.log");
const WRONG_KEY = "abcd-efgh-jkmn-pqrs-tvwx-yz01-2345";
const LINK_WRONG = "This link's key is not the car's drive key (it may have been renewed).";

// A page in a browser of its own (a cookie first if given), with every
// request it makes: its address and headers, and the key's POSTs apart.
async function linkPage({ cookie = false } = {}) {
  const context = await the.browser.newContext(PHONE);
  the.opened.push(() => context.close());
  if (cookie) await giveKey(context, the.rig);
  const page = await context.newPage();
  page.requests = [];
  page.posts = [];
  page.on("request", (r) => {
    page.requests.push(`${r.method()} ${r.url()} ${JSON.stringify(r.headers())}`);
    if (r.method() === "POST") page.posts.push(r.postData());
  });
  page.on("websocket", (ws) => page.requests.push(`WS ${ws.url()}`));
  return { context, page };
}

// Every address this tab's history holds.
async function history(context, page) {
  const cdp = await context.newCDPSession(page);
  return (await cdp.send("Page.getNavigationHistory")).entries.map((e) => e.url);
}

const drivable = (page) => pageShows(page, { state: "Stopped", seat: /^Nobody has the car/ }, 8000, "ready to drive");

test("a link with the drive key: gone from the address bar and the history, then it drives; no log line holds the key", async () => {
  const { context, page } = await linkPage();
  const logBefore = readFileSync(ACCESS_LOG, "utf8").length;
  // What a first-time user sees, from the scanned code to driving.
  await page.goto(`${the.rig.base}/drive.html#key=${the.rig.key}`, { waitUntil: "commit" });
  await page.screenshot({ path: path.join(artifacts, "link-0-opened-phone.png") });
  await drivable(page);
  assert.equal(await page.evaluate(() => location.hash), "", "location.hash");
  assert.equal(await page.evaluate(() => location.href), `${the.rig.base}/drive.html`);
  for (const url of await history(context, page)) assert.ok(!url.includes(the.rig.key), `the history holds ${url}`);
  await page.screenshot({ path: path.join(artifacts, "link-1-driving-phone.png") });
  await holdAhead({ page });
  await page.screenshot({ path: path.join(artifacts, "link-2-moving-phone.png") });
  await page.mouse.up();
  await driverShows(HALTED, SILENCE + SLACK, "released");
  assert.deepEqual(page.posts, [`key=${the.rig.key}`], "the key's one POST");
  for (const r of page.requests) assert.ok(!r.includes(the.rig.key), `a request carries the key: ${r}`);
  // lighttpd writes its log out a moment after.
  const log = () => readFileSync(ACCESS_LOG, "utf8").slice(logBefore);
  await eventually(() => / "GET \/drive\.html HTTP\/1\.1" 200 /.test(log()) || log(), "the access log has the page's request", 10000);
  assert.ok(!log().includes(the.rig.key), "the access log holds the key");
});

test("a link with a wrong key: the key box, saying so; axe-core finds nothing on it", async () => {
  const { page } = await linkPage();
  await page.goto(`${the.rig.base}/drive.html#key=${WRONG_KEY}`);
  await eventually(async () => (await page.textContent("#key-said")) === LINK_WRONG || page.textContent("#key-said"), "the wrong link said");
  assert.equal(await page.isVisible("#key-input"), true, "the key box");
  assert.equal(await page.textContent("#state"), "Not connected");
  assert.equal(await page.evaluate(() => location.hash), "");
  await page.screenshot({ path: path.join(artifacts, "link-wrong-key-phone.png") });
  await axe(page, "the key box shown from a link");
  // The right key after it, typed, drives (and starts the back-off afresh).
  await page.fill("#key-input", the.rig.key);
  await page.click("#key-give");
  await drivable(page);
});

// A link's key is never sent over a good cookie: a page elsewhere that
// opens this one with key after key learns nothing and changes nothing.
test("a browser with a good cookie: a link's key, wrong or right, is not sent; the page drives as it was and says nothing of it", async () => {
  const { page, context } = await linkPage({ cookie: true });
  const before = (await context.cookies()).map((c) => c.value);
  for (const key of [WRONG_KEY, the.rig.key]) {
    const looked = page.waitForResponse((r) => r.url().endsWith("/drive") && r.request().method() === "GET");
    await page.goto(`${the.rig.base}/drive.html#key=${key}`);
    assert.equal((await looked).status(), 204, "the cookie is good");
    await drivable(page);
    assert.equal(await page.evaluate(() => location.hash), "");
    assert.equal(await page.textContent("#notice"), "", "something said of the link");
    await holdAhead({ page });
    await page.mouse.up();
    await driverShows(HALTED, SILENCE + SLACK, "released");
  }
  assert.deepEqual(page.posts, [], "a link's key sent over a good cookie");
  assert.deepEqual((await context.cookies()).map((c) => c.value), before, "the cookie changed");
});

test("a fragment that is not a key is left alone", async () => {
  const { page } = await linkPage({ cookie: true });
  await page.goto(`${the.rig.base}/drive.html#view`);
  await drivable(page);
  assert.equal(await page.evaluate(() => location.hash), "#view");
  assert.deepEqual(page.posts, []);
});

// Fragments that cannot be a key, in a browser without one and in one with
// a good cookie: a plain message, no key sent, the cookie as it was, and
// the fragment gone all the same (it may hold a key).
const BAD = [
  { name: "empty", fragment: "key=", said: "This link's key is empty: nothing was changed." },
  { name: "10,000 characters", fragment: "key=" + "a".repeat(10000), said: "This link's key is far too long to be a drive key: nothing was changed." },
  { name: "a broken escape", fragment: "key=abcd-%zz", said: "This link's key is garbled (a broken % escape): nothing was changed." },
  { name: "repeated", fragment: () => `key=${the.rig.key}&key=${the.rig.key}`, said: "This link holds a key more than once: nothing was changed." },
  { name: "beside another field", fragment: () => `key=${the.rig.key}&from=qr`, said: "This link holds more than the drive key: nothing was changed." },
];

for (const { name, fragment, said } of BAD) {
  test(`a link's key ${name}: said plainly, nothing sent, nothing changed`, async () => {
    const bare = await linkPage();
    const held = await linkPage({ cookie: true });
    const before = (await held.context.cookies()).map((c) => c.value);
    const hash = typeof fragment === "function" ? fragment() : fragment;
    for (const { page } of [bare, held]) await page.goto(`${the.rig.base}/drive.html#${hash}`);
    await eventually(async () => (await bare.page.textContent("#key-said")) === said || bare.page.textContent("#key-said"), "said in the key box");
    assert.equal(await bare.page.isVisible("#key-input"), true);
    await drivable(held.page);
    await pageShows(held.page, { notice: said }, TELL, "said to the browser with a key");
    for (const { page } of [bare, held]) {
      assert.deepEqual(page.posts, [], "a key was sent");
      assert.equal(await page.evaluate(() => location.hash), "");
    }
    assert.deepEqual((await held.context.cookies()).map((c) => c.value), before, "the cookie changed");
    assert.deepEqual(await bare.context.cookies(), [], "a cookie came");
  });
}

// The policy the board's lighttpd sends: the page's every part still runs
// under it, and nothing of it is refused. Chromium counts a document
// Playwright hands it as from the open internet, so its checks on a page's
// requests to its own loopback address are off here.
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

test("under the board's content policy the page drives, shows the view, and nothing is refused", async () => {
  const browser = await chromium.launch({ ...chromiumOptions(),
    args: [...chromiumOptions().args, "--disable-features=LocalNetworkAccessChecks"] });
  the.opened.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await giveKey(context, the.rig);
  const page = await context.newPage();
  await page.route(/\.html$/, async (route) => {
    const r = await route.fetch();
    // The rig's own monitor may be framed by the board's own pages.
    const policy = route.request().url().endsWith("/monitor.html") ? CSP.replace("'none'; form", "'self'; form") : CSP;
    await route.fulfill({ response: r, headers: { ...r.headers(), "content-security-policy": policy } });
  });
  const refused = [];
  page.on("console", (m) => { if (/Content Security Policy|Refused to/i.test(m.text())) refused.push(m.text()); });
  await page.addInitScript(() => {
    window.refused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.refused.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(`${the.rig.base}/drive.html`);
  await drivable(page);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("pad")).display), "grid", "the style sheet");
  await eventually(async () => (await page.evaluate(() => !document.getElementById("view-live").hidden)) || "no view", "the camera's view");
  await page.hover("[data-command=rover_ahead]");
  await page.mouse.down();
  await driverShows(AHEAD, PRESS, "pressed");
  await page.mouse.up();
  await driverShows(HALTED, SILENCE + SLACK, "released");
  const frame = await (await page.waitForSelector("#monitor")).contentFrame();
  await eventually(async () => (await frame.textContent("#direction")) === "stopped" || frame.textContent("#direction"), "the monitor runs");
  assert.deepEqual([...refused, ...await page.evaluate(() => window.refused)], [], "refused under the policy");
});
