// SPDX-License-Identifier: MIT
// The rig as the browser suites use it: `rover-rig up` on a free port, in
// its own process group as in a terminal, and Chromium from Debian.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const artifacts = process.env.ROVER_ARTIFACTS || path.join(top, "out", "artifacts");
const rigCommand = path.join(top, "rig", "rover-rig");

export function rigDo(...args) {
  const r = spawnSync(rigCommand, args, { encoding: "utf8" });
  assert.equal(r.status, 0, `rover-rig ${args.join(" ")}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

// Starts the rig; resolves to { base, key, process, exited } once it serves.
export async function startRig(...options) {
  const rig = spawn(rigCommand, ["up", "--port", "0", ...options], {
    detached: true,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => rig.on("exit", (code, signal) => resolve({ code, signal })));
  let said = "";
  let late;
  const base = await new Promise((resolve, reject) => {
    rig.stdout.on("data", (d) => {
      said += d;
      if (said.includes("Ctrl-C stops the rig")) resolve(said.match(/open (http:\/\/[^/ ]+)\//)[1]);
    });
    rig.on("exit", () => reject(new Error("rig exited: " + said)));
    // A rig that never came up is stopped all the same, its group with it;
    // one that did is left to its suite.
    late = setTimeout(() => {
      try { process.kill(-rig.pid, "SIGKILL"); } catch { /* gone meanwhile */ }
      reject(new Error("rig did not come up: " + said));
    }, 240000);
    late.unref();
  }).finally(() => clearTimeout(late));
  const key = said.match(/with the drive key ([0-9a-z-]+)/)[1];
  return { base, key, process: rig, exited };
}

// A browser context that has been given the rig's drive key, as its page
// gives it: the cookie lands in the context's own jar.
export async function giveKey(context, rig) {
  // On a connection of its own: Playwright's client may reuse a kept-alive
  // one just as lighttpd closes it after its idle time, a hang-up.
  const res = await context.request.post(`${rig.base}/drive`, { form: { key: rig.key }, headers: { Connection: "close" } });
  assert.equal(res.status(), 204, `the drive key got ${res.status()}`);
}

// After a suite: each browser closed, then the rig stopped, even if a
// browser cannot be closed.
export async function closeAndStop(rig, ...browsers) {
  try {
    for (const browser of browsers) await browser?.close();
  } finally {
    await stopRig(rig);
  }
}

export async function stopRig(rig) {
  if (rig && rig.process.exitCode === null && rig.process.signalCode === null) {
    // The whole group, and SIGCONT after it as systemd sends: a member a
    // test left frozen takes its signal at once, and the rig's stop of it
    // does not wait on it.
    process.kill(-rig.process.pid, "SIGINT");
    process.kill(-rig.process.pid, "SIGCONT");
    return rig.exited;
  }
}

export function chromiumOptions() {
  const executablePath = process.env.CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  return {
    executablePath,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  };
}

export const launch = () => chromium.launch(chromiumOptions());

// Pages reload and poll: a look can land mid-change, so look again.
export async function eventually(look, what, ms = 6000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await look();
      if (last === true) return;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > deadline) assert.fail(`${what}: last seen ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
