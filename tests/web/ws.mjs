// SPDX-License-Identifier: MIT
// The WebSocket client and server (the ws module), for the suites and the
// benchmarks: npm ci's copy where it has run, beside the tests or the
// benchmark, else Debian's node-ws, which a package build has instead of a
// network. An ESM import looks in neither /usr/share/nodejs nor NODE_PATH;
// require does, through createRequire.
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const from = [import.meta.url];
if (process.argv[1]) from.push(pathToFileURL(path.resolve(process.argv[1])).href);

function load() {
  for (const base of from) {
    try {
      return createRequire(base)("ws");
    } catch (e) {
      if (e.code !== "MODULE_NOT_FOUND") throw e;
    }
  }
  return createRequire(import.meta.url)("/usr/share/nodejs/ws");
}

const WebSocket = load();
export const { WebSocketServer } = WebSocket;
export default WebSocket;
