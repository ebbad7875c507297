// SPDX-License-Identifier: MIT
// The content policy in Chromium, on the rig: every page works under the
// policy its response carries, with no violation reported; each page's
// headers as served; a page of another origin cannot frame any of them;
// and a script slipped into a served page does not run.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { chromium } from "playwright-core";
import { chromiumOptions, closeAndStop, eventually, giveKey, startRig } from "./rig.mjs";

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

let rig, browser, other;
before(async () => {
  rig = await startRig("--hold", "23");
  browser = await chromium.launch(chromiumOptions());
  // Another origin (another port of the same address, as another service
  // of the board or a sibling site would be) that frames the board's pages.
  other = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x").searchParams.get("frame");
    res.setHeader("Content-Type", "text/html");
    res.end(`<!doctype html><title>another site</title><iframe id="f" src="${rig.base}${url}"></iframe>`);
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
});
after(() => {
  other?.close();
  return closeAndStop(rig, browser);
});

// A page that records every policy violation and every console message
// about one, from before its first script.
async function watched(context) {
  const page = await context.newPage();
  page.violations = [];
  page.on("console", (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) page.violations.push(`console: ${m.text()}`);
  });
  await page.exposeFunction("reportViolation", (v) => page.violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.reportViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} at ${e.sourceFile}:${e.lineNumber}`));
  });
  return page;
}

// Each page, what shows it works, and the headers it must carry.
const PAGES = [
  { url: "/home.html", works: async (p) => (await p.locator("a#drive").count()) === 1
    && (await p.evaluate(() => getComputedStyle(document.body).fontFamily)).includes("sans-serif") },
  { url: "/drive.html", key: true, works: async (p) => (await p.textContent("#seat")).startsWith("Nobody has the car") },
  // The leaf page reloads itself twice a second by its own script.
  { url: "/cgi-bin/specimen_page", works: async (p) => p.loads >= 3, policy: /^default-src 'self'; script-src 'sha256-[A-Za-z0-9+/]+=' 'unsafe-eval'; / },
  { url: "/cgi-bin/greeting_page", works: async (p) => (await p.title()) === "Hello World from C-CGI!" },
  { url: "/cgi-bin/lamp_probe", works: async (p) => (await p.title()).length > 0 },
  { url: "/monitor.html", works: async (p) => (await p.locator("body").innerText()).length > 0,
    policy: POLICY.replace("frame-ancestors 'none'", "frame-ancestors 'self'"), frame: "SAMEORIGIN" },
];

test("every page works under its policy in Chromium, with no violation reported, and carries its headers", async () => {
  for (const row of PAGES) {
    const context = await browser.newContext();
    if (row.key) await giveKey(context, rig);
    const page = await watched(context);
    page.loads = 0;
    page.on("load", () => page.loads++);
    const res = await page.goto(rig.base + row.url);
    const h = res.headers();
    if (row.policy instanceof RegExp) assert.match(h["content-security-policy"], row.policy, row.url);
    else assert.equal(h["content-security-policy"], row.policy || POLICY, row.url);
    assert.equal(h["x-content-type-options"], "nosniff", row.url);
    assert.equal(h["referrer-policy"], "no-referrer", row.url);
    assert.equal(h["x-frame-options"], row.frame || "DENY", row.url);
    await eventually(() => row.works(page), `${row.url} works`, 8000);
    // Long enough for the drive page's polling and the leaf page's reloads.
    await page.waitForTimeout(1500);
    assert.deepEqual(page.violations, [], `${row.url}: violations`);
    await context.close();
  }
});

test("a page of another origin cannot frame the board's pages", async () => {
  for (const url of ["/home.html", "/drive.html", "/cgi-bin/specimen_page", "/cgi-bin/greeting_page", "/monitor.html"]) {
    const context = await browser.newContext();
    await giveKey(context, rig);
    const page = await context.newPage();
    const refused = [];
    page.on("console", (m) => { if (/frame-ancestors|X-Frame-Options/.test(m.text())) refused.push(m.text()); });
    await page.goto(`http://127.0.0.1:${other.address().port}/?frame=${encodeURIComponent(url)}`);
    await eventually(() => refused.length > 0 || "no refusal reported", `${url} framed: refused`);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const shown = await frame.evaluate(() => document.body?.innerText || "").catch(() => "");
    assert.ok(!/Leaf Rover|Hello World|Leaf Recongntion|Nobody has the car/.test(shown), `${url} shows inside the frame: ${shown.slice(0, 80)}`);
    await context.close();
  }
});

test("the board's own page may frame the rig's monitor, and only that", async () => {
  const context = await browser.newContext();
  await giveKey(context, rig);
  const page = await watched(context);
  await page.goto(`${rig.base}/drive.html`);
  await eventually(async () => (await page.locator("iframe#monitor").count()) === 1 || "no monitor", "the monitor framed");
  const frame = page.frames().find((f) => f.url().endsWith("/monitor.html"));
  await eventually(async () => (await frame.locator("body").innerText()).length > 0 || "empty", "the monitor shows");
  assert.deepEqual(page.violations, []);
  await context.close();
});

// The served bytes with a script added, the response's own headers kept:
// as if a page had been made to carry a stranger's markup.
test("a script injected into a served page does not run, and the violation is reported", async () => {
  for (const url of ["/home.html", "/drive.html", "/cgi-bin/specimen_page", "/cgi-bin/greeting_page"]) {
    const context = await browser.newContext();
    const page = await watched(context);
    await page.route(`${rig.base}${url}`, async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/<\/head>|<\/title>/i, (m) =>
        `${m}<script>window.injected = 1</script><img src=x onerror="window.injected = 2"><script src="http://127.0.0.1:${other.address().port}/x.js"></script>`);
      await route.fulfill({ response: res, body });
    });
    await page.goto(rig.base + url);
    await page.waitForTimeout(500);
    // The leaf page reloads itself: look between two of its loads.
    let injected = "not looked at";
    await eventually(async () => {
      injected = await page.evaluate(() => window.injected);
      return true;
    }, `${url}: a look between reloads`);
    assert.equal(injected, undefined, `${url}: the injected script ran`);
    assert.ok(page.violations.some((v) => v.includes("script-src")), `${url}: no violation reported: ${page.violations}`);
    await context.close();
  }
});
