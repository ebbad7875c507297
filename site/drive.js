// SPDX-License-Identifier: MIT
// The drive page: a held button drives the car through the pilot's
// WebSocket at /drive; letting go stops it. What the page knows and says
// is drive-state.js's; this file carries its events in and its answers
// out: the socket, the heartbeat, the ticks, and the document.
import { LATE, initial, update } from "./drive-state.js";
import { view } from "./drive-shown.js";
import { startKey } from "./drive-key.js";
import { listen } from "./drive-input.js";
import { startView } from "./drive-view.js";

const BEAT = 100; // our `alive` while a button is held; the car stops after 500 ms without one
const $ = (id) => document.getElementById(id);
const buttons = [...document.querySelectorAll("#pad button")];
const now = () => performance.now();

const s = initial(now());
let socket = null, beat = null, pending = "";

const open = () => socket && socket.readyState === WebSocket.OPEN;
const url = () => (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/drive";

function send(line) {
  if (open()) socket.send(line + "\n");
}

// A Stop while the pilot turns this page away still goes: on a connection
// of its own, closed once the pilot answers or it ends; the page stays paused.
function haltAnyway() {
  const once = new WebSocket(url());
  once.onopen = () => once.send("rover_halt\n");
  once.onmessage = () => once.close();
  setTimeout(() => once.close(), 2000);
}

// What an update asks for, done.
function act(out) {
  for (const o of out) {
    if (o.send) send(o.send);
    if (o.beat === true) {
      clearInterval(beat);
      // Only while the socket drains: lines queued behind a stalled link
      // would arrive together later, as a flood.
      beat = setInterval(() => { if (open() && socket.bufferedAmount === 0) send("alive"); }, BEAT);
    }
    if (o.beat === false) {
      clearInterval(beat);
      beat = null;
    }
    if (o.vibrate && navigator.vibrate) navigator.vibrate(120);
    if (o.haltAnyway) haltAnyway();
    // Turned away, the page waits longer, and not in step with the others.
    if (o.retry) setTimeout(start, o.retry === "later" ? 3000 + Math.random() * 4000 : 1000);
  }
}

// Looked at again the moment the next line is late, not only on the tick.
let lateTimer = null;

function event(e) {
  act(update(s, { at: now(), ...e }));
  if (e.type === "line") {
    clearTimeout(lateTimer);
    lateTimer = setTimeout(() => event({ type: "tick" }), LATE + 1);
  }
  render();
}

function put(id, text) {
  if ($(id).textContent !== text) $(id).textContent = text;
}

function render() {
  const v = view(s, now());
  put("state", v.state);
  $("state").className = v.kind;
  put("detail", v.detail);
  put("seat", v.seat);
  put("seat-said", v.seatSaid);
  put("notice", v.notice);
  put("stop-hint", v.stopHint);
  put("watching", v.watching);
  for (const b of buttons) {
    b.disabled = !v.enabled[b.dataset.command];
    if (b.dataset.command !== "rover_halt") b.setAttribute("aria-pressed", String(b.dataset.command === v.pressed));
  }
  const c = v.camera;
  $("view-live").hidden = !c.live;
  $("view-none").hidden = c.live;
  put("view-none", c.none);
  put("view-old", c.old);
  put("view-leaf", c.leaf);
  if ($("view-live").getAttribute("aria-label") !== c.label) $("view-live").setAttribute("aria-label", c.label);
}

function connect() {
  const next = new WebSocket(url());
  if (socket && socket.readyState <= WebSocket.OPEN) { socket.onclose = null; socket.close(); }
  socket = next;
  pending = "";
  next.onopen = () => event({ type: "open" });
  next.onmessage = (e) => {
    pending += e.data;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) event({ type: "line", line });
  };
  next.onclose = () => event({ type: "closed" });
  event({ type: "connecting" });
}

function disconnect() {
  const was = socket;
  socket = null;
  if (was) { was.onclose = null; was.close(); }
  event({ type: "gone" });
}

listen(buttons, {
  hold: (by, command) => event({ type: "press", by, command }),
  unhold: (by) => event({ type: "release", by }),
  stop: () => event({ type: "stop" }),
});

// Leaving the page, by any way, lets go of everything.
const away = () => event({ type: "away" });
addEventListener("blur", away);
addEventListener("pagehide", away);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") away();
});

// The state is a level: looked at again and again, not only on news.
setInterval(() => event({ type: "tick" }), 100);

// The camera full screen, the pad and the car's state over it.
function fullScreen() {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else $("drive-page").requestFullscreen({ navigationUI: "hide" }).catch(() => {});
}
$("full").addEventListener("click", fullScreen);
addEventListener("keydown", (e) => {
  if (e.key.toLowerCase() !== "f" || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.target instanceof Element && e.target.matches("input, textarea, select, [contenteditable]")) return;
  e.preventDefault();
  fullScreen();
});
if (!document.fullscreenEnabled) $("full").hidden = true;
document.addEventListener("fullscreenchange", () => {
  put("full", document.fullscreenElement ? "Leave full screen" : "Full screen");
});

// The status's real height, for the view's fit and the scroll's margin:
// its lines take what their words need.
new ResizeObserver(([entry]) => {
  document.documentElement.style.setProperty("--status-height", `${Math.ceil(entry.borderBoxSize[0].blockSize)}px`);
}).observe($("status"));

startView(event);
// What a link's key came to, said until the next press.
const start = startKey({
  connect, disconnect,
  answer: (why, said) => event({ type: "key", why, said }),
  tell: (text) => event({ type: "told", text }),
});
render();
