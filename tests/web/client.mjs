// SPDX-License-Identifier: MIT
// A WebSocket client of /drive that keeps every line it is sent, with its
// arrival: what the pilot suite and the Debian board drive with.
import http from "node:http";
import WebSocket from "./ws.mjs";

// One plain HTTP/1.1 request to 127.0.0.1:port, from a client address of
// the caller's choice (the back-off is per address: each case its own);
// resolves to its status, headers and body.
export function request(port, { method = "GET", url = "/", headers = {}, body, from = "127.0.0.1" }) {
  return new Promise((ok, fail) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: url, headers, localAddress: from, agent: false }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => ok({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString() }));
    });
    req.on("error", fail);
    req.end(body);
  });
}

// The board's drive key given as its page gives it (POST /drive, the form
// body key=KEY); resolves to the cookie it answers with, as a Cookie
// header's value: what a client needs before it may open the WebSocket.
export function logIn(base, key) {
  return new Promise((resolve, reject) => {
    const body = new URLSearchParams({ key }).toString();
    const req = http.request(`http://${base}/drive`, {
      method: "POST", agent: false,
      headers: { "Content-Type": "application/x-www-form-urlencoded", "Content-Length": Buffer.byteLength(body) },
    }, (res) => {
      res.resume();
      const set = res.headers["set-cookie"];
      if (res.statusCode !== 204 || !set) reject(new Error(`the drive key got ${res.statusCode}`));
      else resolve(set[0].split(";")[0]);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// origin: the Origin header (null: none); host: a Host header of its own;
// cookie: a Cookie header (logIn's).
export function connect(base, { origin = `http://${base}`, host, cookie } = {}) {
  return new Promise((resolve, reject) => {
    const headers = host ? { Host: host } : {};
    if (cookie) headers.Cookie = cookie;
    const ws = new WebSocket(`ws://${base}/drive`, origin === null ? { headers } : { origin, headers });
    const c = { ws, lines: [], closed: false, pending: "", waiters: [] };
    c.send = (line) => { c.lastSent = Date.now(); ws.send(line); };
    // The first line not yet waited for that matches re, among those that
    // arrived at or after since.
    c.wait = (re, ms = 3000, since = 0) => new Promise((ok, fail) => {
      const hit = () => c.lines.find((l) => re.test(l.text) && !l.taken && l.at >= since);
      const found = hit();
      if (found) { found.taken = true; return ok(found); }
      const timer = setTimeout(() => fail(new Error(`no line ${re} in ${ms} ms; got ${JSON.stringify(c.lines.map((l) => l.text))}`)), ms);
      c.waiters.push(() => {
        const l = hit();
        if (l) { l.taken = true; clearTimeout(timer); ok(l); return true; }
        return false;
      });
    });
    // Lines from before a point the caller knows of (a halt still in flight
    // from an earlier holder) are not waited for again.
    c.forget = () => { for (const l of c.lines) l.taken = true; };
    c.closing = new Promise((ok) => ws.on("close", () => { c.closed = true; c.closedAt = Date.now(); ok(); }));
    ws.on("message", (m) => {
      c.pending += m.toString();
      const parts = c.pending.split("\n");
      c.pending = parts.pop();
      for (const text of parts) c.lines.push({ text, at: Date.now() });
      c.waiters = c.waiters.filter((w) => !w());
    });
    let opened = false;
    ws.on("open", () => { opened = true; resolve(c); });
    ws.on("unexpected-response", (_, res) => reject(Object.assign(new Error(`status ${res.statusCode}`), { status: res.statusCode })));
    // A handshake that fails (a connection reset, no answer) is an error
    // before the open: ws is closing by then, not connecting. After the
    // open, lighttpd 1.4.69 ends with a close frame ws finds malformed;
    // the connection is closed either way.
    ws.on("error", (e) => { if (!opened) reject(e); });
    ws.on("close", () => { if (!opened) reject(new Error("closed before it opened")); });
  });
}

// Whether the WebSocket opens: 101 if it does (closed again at once), or
// the status it was refused with.
export async function opens(base, options) {
  let c;
  try {
    c = await connect(base, options);
  } catch (e) {
    return e.status;
  }
  c.ws.close();
  await c.closing;
  return 101;
}
