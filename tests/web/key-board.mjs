// SPDX-License-Identifier: MIT
// What the drive key's suites share: the staged board (board.mjs) started
// before a file's tests and stopped after them, requests at /drive from a
// client address of the test's choice, the cookie a right key gets, a try
// at the WebSocket, and the token formula, computed here.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { rmSync } from "node:fs";
import { startBoard } from "./board.mjs";
import { connect, request as requestOn } from "./client.mjs";

export const COOKIE = "leaf_rover_drive";
export const DAY = 24 * 3600;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The key as the board compares it, and a token made here from it: an
// HMAC-SHA256 of the issue time under the key, in upper-case hex.
export const canonical = (k) => k.replace(/-/g, "");
export const tokenAt = (k, issued) => `${issued}.${createHmac("sha256", canonical(k)).update(`leaf-rover drive ${issued}`).digest("hex").toUpperCase()}`;
export const now = () => Math.floor(Date.now() / 1000);

// The board of the calling file: its fields (board, ask, port, key) are
// there once its tests run, and ready(), if given, is called then; tokens
// holds every token the board handed out.
export function keyBoard(ready = () => {}) {
  const k = { tokens: [] };
  before(async () => {
    ({ board: k.board, ask: k.ask } = await startBoard());
    k.key = k.board.key;
    k.port = Number(k.board.base.split(":")[1]);
    ready();
  });
  after(async () => {
    if (!k.board) return;
    await k.ask("stop");
    rmSync(k.board.root, { recursive: true, force: true });
  });
  // The key's own path unless a case says otherwise.
  k.request = (options) => requestOn(k.port, { url: "/drive", ...options });
  k.form = (body, from, type = "application/x-www-form-urlencoded") =>
    k.request({ method: "POST", headers: { "Content-Type": type }, body, from });
  k.cookieOf = async (res) => {
    assert.equal(res.status, 204, `the right key got ${res.status}: ${res.body}`);
    const set = res.headers["set-cookie"];
    assert.equal(set.length, 1);
    const value = set[0].match(new RegExp(`^${COOKIE}=([^;]*)`))[1];
    k.tokens.push(value);
    return `${COOKIE}=${value}`;
  };
  // Tries to open the WebSocket and, if it opens, to stop the car (which
  // anyone connected may do): resolves to the status of the refusal, or 101.
  k.tryDrive = async (options) => {
    let c;
    try {
      c = await connect(k.board.base, options);
    } catch (e) {
      return e.status;
    }
    await c.wait(/^seat /);
    await c.wait(/^car /);
    c.send("rover_halt\n");
    await c.wait(/^car rover_halt /, 5000);
    c.ws.close();
    await c.closing;
    return 101;
  };
  return k;
}
