// SPDX-License-Identifier: MIT
// The staged board for the suites that drive through lighttpd:
// staged_board.py (beside this file) run as a child, which stages the build, starts
// lighttpd and the pilot against a stand-in driver, and answers one JSON
// line for each word it is sent (stop, kill, start, term).
// ROVER_BUILD names the build, ROVER_EMULATOR what runs its programs.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BUILD = process.env.ROVER_BUILD;
export const EMULATOR = process.env.ROVER_EMULATOR || "";
export const ATTRIBUTES = ["value", "pwm1_speed", "pwm2_speed", "pwm3_speed", "pwm4_speed"];

// Resolves to { board, ask }: board is the fixture's first line (base,
// key, driver, root, trace...); ask(word) sends a word and resolves to
// its answer.
export async function startBoard() {
  if (!BUILD) throw new Error("ROVER_BUILD names the build to test");
  const fixture = spawn("python3", [path.join(top, "tests", "web", "staged_board.py"), BUILD, "--emulator", EMULATOR],
    { stdio: ["pipe", "pipe", "inherit"] });
  const replies = createInterface({ input: fixture.stdout })[Symbol.asyncIterator]();
  const board = JSON.parse((await replies.next()).value);
  const ask = async (word) => {
    fixture.stdin.write(word + "\n");
    return JSON.parse((await replies.next()).value);
  };
  return { board, ask };
}

// The staged board for one suite file: started before its tests, stopped
// and its folder removed after them. take is handed { board, ask, port }
// once it runs.
export function boardForSuite(take) {
  let it;
  before(async () => {
    it = await startBoard();
    take({ ...it, port: Number(it.board.base.split(":")[1]) });
  });
  after(async () => {
    if (!it) return;
    await it.ask("stop");
    rmSync(it.board.root, { recursive: true, force: true });
  });
}

// Each attribute's bytes, in hex (null for one that is not there).
export function driverOf(board) {
  return Object.fromEntries(ATTRIBUTES.map((a) => {
    const p = path.join(board.driver, a);
    return [a, existsSync(p) ? readFileSync(p).toString("hex") : null];
  }));
}
