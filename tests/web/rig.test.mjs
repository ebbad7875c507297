// SPDX-License-Identifier: MIT
// The rig's real web server in a real browser: the leaf page follows the
// recognizer, its photos load, and the car monitor shows each command land.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { networkInterfaces } from "node:os";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { connect, logIn } from "./client.mjs";
import { AHEAD, HALTED, PRESS, driver, driverShows } from "./drive-page.mjs";
import { artifacts, closeAndStop, eventually, launch, rigDo, startRig, stopRig, top } from "./rig.mjs";

const PROMPT = "Please put a leaf in front of camera:) ";

let rig, browser, page, base;

const leafShown = () =>
  page.evaluate(() => {
    const img = document.getElementById("imgframe");
    return {
      caption: document.querySelector("h3")?.textContent,
      number: document.querySelector("h2")?.textContent,
      photo: img?.getAttribute("src"),
      loaded: img ? img.complete && img.naturalWidth > 0 : false,
    };
  });

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  rig = await startRig("--pace", "0.3");
  base = rig.base;
  browser = await launch();
});

// Each visit in a page of its own: the leaf page's reload timer would race
// a navigation away from it.
async function visit(url) {
  await page?.close();
  page = await browser.newPage({ viewport: { width: 800, height: 640 } });
  await page.goto(url, { waitUntil: "commit" });
}

after(() => closeAndStop(rig, browser));

test("the leaf page reloads about twice a second", async () => {
  await visit(`${base}/cgi-bin/specimen_page`);
  let loads = 0;
  const count = () => loads++;
  page.on("load", count);
  await new Promise((r) => setTimeout(r, 4000));
  page.off("load", count);
  assert.ok(loads >= 5 && loads <= 10, `${loads} loads in 4 s`);
});

const LEAF_TABLE = [
  { state: "7", caption: "  Toona\u00a0Sinensis", photo: "../leaf_photo/7.jpg", number: 7 },
  { state: "23", caption: "  Ginkgo Biloba", photo: "../leaf_photo/23.jpg", number: 23 },
  { state: "0", caption: "Please put a leaf in front of camera " + PROMPT, photo: "../leaf_photo/0.jpg", number: 0 },
  { state: "39", caption: "Please put a leaf in front of camera " + PROMPT, photo: "../leaf_photo/0.jpg", number: 39 },
  { state: "-5", caption: "Please put a leaf in front of camera " + PROMPT, photo: "../leaf_photo/0.jpg", number: -5 },
  { state: "none", caption: "Please put a leaf in front of camera " + PROMPT, photo: "../leaf_photo/0.jpg", number: 0 },
  { state: "35", caption: "  Kalopanax\u00a0Septemlobus", photo: "../leaf_photo/35.jpg", number: 35 },
];

const shownNumber = async () => Number((await leafShown()).number?.split(":")[1]);

test("a value set by hand holds while the recognizer would cycle, until it cycles again", async () => {
  await visit(`${base}/cgi-bin/specimen_page`);
  // The rig cycles every 0.3 s: several values seen means it is cycling.
  const seen = new Set();
  await eventually(async () => { seen.add(await shownNumber()); return seen.size >= 3 || [...seen]; }, "cycling");
  rigDo("recognize", "23");
  await eventually(async () => (await shownNumber()) === 23 || (await leafShown()), "state 23");
  const held = new Set();
  const until = Date.now() + 2000;
  while (Date.now() < until) {
    try { held.add(await shownNumber()); } catch { /* mid-reload */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  held.delete(NaN);
  assert.deepEqual([...held], [23], "the held value was overwritten");
  rigDo("recognize", "cycle");
  await eventually(async () => { const n = await shownNumber(); return (n !== 23 && !Number.isNaN(n)) || n; }, "cycling again");
});

test("caption, photo and number follow state.txt", async () => {
  await visit(`${base}/cgi-bin/specimen_page`);
  for (const want of LEAF_TABLE) {
    rigDo("recognize", want.state);
    await eventually(async () => {
      const seen = await leafShown();
      const ok = seen.caption === want.caption && seen.photo === want.photo && seen.loaded &&
        seen.number === `The number of identifiable images is :${want.number}`;
      return ok || seen;
    }, `state ${want.state}`);
  }
  rigDo("recognize", "12");
  await eventually(async () => (await leafShown()).loaded && (await leafShown()).photo.endsWith("/12.jpg"), "state 12");
  await page.screenshot({ path: path.join(artifacts, "leaf-page.png") });
});

test("every photo the page points to loads as an image", async () => {
  await visit(`${base}/cgi-bin/specimen_page`);
  for (let n = 0; n <= 38; n++) {
    rigDo("recognize", String(n));
    await eventually(async () => {
      const seen = await leafShown();
      return (seen.photo === `../leaf_photo/${n}.jpg` && seen.loaded) || seen;
    }, `photo ${n}`);
  }
});

test("the back link reaches the home page, which links back", async () => {
  rigDo("recognize", "3");
  await visit(`${base}/cgi-bin/specimen_page`);
  await eventually(async () => {
    await page.click("a[href='/home.html']", { timeout: 1000 });
    await page.waitForURL(`${base}/home.html`, { timeout: 1000 });
    return (await page.title()) === "Leaf Rover";
  }, "home page");
  // The rig's home page adds the car monitor; the board's has no such link.
  assert.equal(await page.getAttribute("#monitor", "href"), "/monitor.html");
  await page.click("#leaf");
  await page.waitForURL(`${base}/cgi-bin/specimen_page`);
});

const monitorShows = () =>
  page.evaluate(() => Object.fromEntries(["direction", "code", "slow", "ch1", "ch2", "ch3", "ch4"]
    .map((id) => [id, document.getElementById(id).textContent])));

const MONITOR_TABLE = [
  { drive: "rover_portside", want: { direction: "forward", code: '"0x00"', slow: "left", ch1: "ch 1: 05700", ch2: "ch 2: 05700", ch3: "ch 3: 08400", ch4: "ch 4: 08400" } },
  { drive: "rover_astern", want: { direction: "backward", code: '"0xFF"', slow: "none", ch1: "ch 1: 08400", ch2: "ch 2: 08400", ch3: "ch 3: 08400", ch4: "ch 4: 08400" } },
  { drive: "rover_widdershins", want: { direction: "spin counterclockwise", code: '"0x33"', slow: "none", ch1: "ch 1: 5000", ch2: "ch 2: 5000", ch3: "ch 3: 5000", ch4: "ch 4: 5000" } },
  { drive: "rover_starboard", want: { direction: "forward", code: '"0x00"', slow: "right", ch1: "ch 1: 08400", ch2: "ch 2: 08400", ch3: "ch 3: 05700", ch4: "ch 4: 05700" } },
  { drive: "rover_halt", want: { direction: "stopped", code: '"0x00"', slow: "none", ch1: "ch 1: 00000", ch2: "ch 2: 00000", ch3: "ch 3: 00000", ch4: "ch 4: 00000" } },
];

test("the car monitor shows each command land", async () => {
  await visit(`${base}/monitor.html`);
  for (const { drive, want } of MONITOR_TABLE) {
    assert.equal(rigDo("drive", drive), "", `${drive} prints nothing on success`);
    await eventually(async () => {
      const seen = await monitorShows();
      return JSON.stringify(seen) === JSON.stringify(want) || seen;
    }, drive);
  }
  await page.screenshot({ path: path.join(artifacts, "monitor.png") });
});

test("rover-rig key --qr and --qr-png hand over the rig's own drive page with its key", () => {
  const png = path.join(artifacts, "rig-key.png");
  rmSync(png, { force: true });
  rigDo("key", "--qr-png", png);
  const link = `${base}/drive.html#key=${rig.key}`;
  assert.equal(execFileSync("zbarimg", ["-q", "--raw", png], { encoding: "utf8" }).trim(), link);
  const shown = rigDo("key", "--qr").split("\n");
  assert.deepEqual(shown.slice(-3), [`Scan it with a phone, or open ${base}/drive.html and type the key:`, rig.key, ""]);
  assert.ok(shown.length > 20 && shown.slice(0, -3).every((l) => /^[█▀▄ ]+$/.test(l)), "the code's rows are blocks");
});

test("Ctrl-C stops the rig and leaves no process behind", async () => {
  const { code } = await stopRig(rig);
  assert.equal(code, 0);
  await new Promise((r) => setTimeout(r, 200));
  assert.throws(() => process.kill(-rig.process.pid, 0), { code: "ESRCH" }, "a process of the rig's group is still running");
  await assert.rejects(fetch(`${base}/home.html`), "the server still answers");
});

// A process as /proc has it: its name, and its start (a pid used again is
// another process); null once it is gone or a zombie, which runs nothing.
function proc(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    const [state, ...rest] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return state === "Z" ? null : { name: readFileSync(`/proc/${pid}/comm`, "latin1").trim(), start: rest[18] };
  } catch {
    return null;
  }
}

// pid and all its descendants, each with what proc() says of it.
function tree(pid) {
  const found = [];
  for (const todo = [pid]; todo.length;) {
    const p = todo.pop();
    const seen = proc(p);
    if (!seen) continue;
    found.push({ pid: p, ...seen });
    try {
      todo.push(...readFileSync(`/proc/${p}/task/${p}/children`, "latin1").split(" ").filter(Boolean).map(Number));
    } catch { /* gone meanwhile */ }
  }
  return found;
}

test("the rig killed outright (SIGKILL) while the car moves: nothing of it runs on, and the car is halted", async () => {
  const killed = await startRig("--pace", "0.3");
  const host = killed.base.replace("http://", "");
  const held = await connect(host, { cookie: await logIn(host, killed.key) });
  await held.wait(/^seat /);
  held.send("rover_ahead\n");
  // The held button goes on saying alive: only the rig's end may stop the car.
  const beat = setInterval(() => held.closed || held.send("alive\n"), 100);
  try {
    await driverShows(AHEAD, PRESS, "driving");
    const all = tree(killed.process.pid);
    const names = all.map((p) => p.name);
    for (const name of ["rover_pilot", "rover_pilot_gua", "lighttpd"]) assert.ok(names.includes(name), `no ${name} among ${names}`);
    assert.ok(all.length >= 8, `the rig, the pilot's namespace, the camera, the recognizer: ${names}`);
    process.kill(killed.process.pid, "SIGKILL");
    await killed.exited;
    await eventually(() => {
      const left = all.filter((p) => proc(p.pid)?.start === p.start);
      return left.length === 0 || left.map((p) => `${p.name} ${p.pid}`);
    }, "every process of the killed rig gone", 10000);
    // Nothing is left that could write: what the driver holds now stays.
    assert.deepEqual(await driver(), HALTED, "the car halted");
  } finally {
    clearInterval(beat);
    await stopRig(killed);  // a row that failed before the kill
  }
});

// For a real phone: the rig on an address of this PC that another machine
// reaches. Its pages answer to that address as Host, the drive key is
// still asked for, and the QR code holds that address, not the loopback.
test("rover-rig up --listen ADDRESS: served there, the key still asked, the QR code made with that address", async (t) => {
  const address = Object.values(networkInterfaces()).flat().find((i) => i.family === "IPv4" && !i.internal)?.address;
  if (!address) return t.skip("no address but the loopback here");
  const there = await startRig("--listen", address, "--pace", "0.3");
  try {
    assert.match(there.base, new RegExp(`^http://${address.replace(/\./g, "\\.")}:\\d+$`));
    const page = await fetch(`${there.base}/drive.html`);
    assert.equal(page.status, 200, "the drive page by that address");
    assert.equal((await fetch(`${there.base}/drive`, { cache: "no-store" })).status, 403, "the key still asked for");
    const png = path.join(artifacts, "rig-key-listen.png");
    rmSync(png, { force: true });
    rigDo("key", "--qr-png", png);
    assert.equal(execFileSync("zbarimg", ["-q", "--raw", png], { encoding: "utf8" }).trim(), `${there.base}/drive.html#key=${there.key}`);
    await assert.rejects(fetch(`${there.base.replace(address, "127.0.0.1")}/home.html`), "served on the loopback too");
  } finally {
    await stopRig(there);
  }
});

test("rover-rig up --listen refuses an address that names no one place", () => {
  const r = spawnSync(path.join(top, "rig", "rover-rig"), ["up", "--listen", "0.0.0.0", "--port", "0"], { encoding: "utf8" });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^--listen takes one address of this PC that the phone reaches, not 0\.0\.0\.0/);
});
