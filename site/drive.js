// SPDX-License-Identifier: MIT
// The drive page: a held button drives the car through the pilot's
// WebSocket at /drive; letting go stops it. The page shows only what the
// car itself confirmed, and says so when it cannot know.
import * as say from "./drive-words.js";
import { keyState, startKey } from "./drive-key.js";
import { listen } from "./drive-input.js";
import "./drive-view.js";

// What a late word from the car means: the pilot says `beat` every 250 ms,
// so 600 ms without any line is two missed beats and more. A halt not
// confirmed within it is not confirmed.
const LATE = 600;
const BEAT = 100; // our `alive` while a button is held; the car stops after 500 ms without one
// Our own ticks come every 100 ms: a gap this long means this page's
// script stood still (a frozen tab), not the car.
const STALL = 400;
const $ = (id) => document.getElementById(id);
const buttons = [...document.querySelectorAll("#pad button")];

// What this page knows. car: the pilot's last `car` line ({ program, why }),
// null until one comes on this connection. halting: a halt is asked (by us:
// "release" or "stop"; by the pilot after a stuck program: "hung", after a
// halt that did not work: "failed") and its `car` line has not come; since:
// when. lost: this page lost its connection, or heard nothing for too long,
// since the last press; fault: the last thing that went wrong, said until
// the next press; before: this page has heard the car on some connection.
const know = {
  socket: null, opened: performance.now(), heard: 0, car: null, halting: null, since: 0, mine: null, seat: null, frees: 0,
  notice: "", said: [], lost: false, fault: "", before: false, heldAt: -Infinity, tick: performance.now(), stalled: -Infinity,
};
// What is held, newest last: { by (a pointer id or a key), command }. The
// newest still down is in control. down: what is physically down, held or
// not (a press another viewer's Stop has ended is still down).
let holds = [];
const down = new Set();
let held = null, beat = null, pending = "";

const open = () => know.socket && know.socket.readyState === WebSocket.OPEN;

function send(line) {
  if (open()) know.socket.send(line + "\n");
}

// What keeps this page from driving: { state, calm, why }, or null.
function notReady() {
  const now = performance.now();
  if (keyState.why) return { state: say.NOT_CONNECTED, calm: true, why: keyState.why };
  if (!open()) {
    // No socket yet: the key is being looked at, which is a connecting too.
    const connecting = !know.socket || know.socket.readyState === WebSocket.CONNECTING;
    if (connecting && now - know.opened <= LATE) return { state: say.CONNECTING, calm: true, why: "Connecting to the car." };
    return { state: say.NOT_CONFIRMED, why: connecting ? "Connecting to the car." : "No connection to the car; trying again." };
  }
  if (now - know.heard > LATE) {
    know.lost = true;
    return { state: say.NOT_CONFIRMED, why: "No word from the car for over half a second." };
  }
  if (know.halting === "failed") return { state: say.NOT_CONFIRMED, why: "Stopping did not work yet; the car keeps trying." };
  if (!know.car || know.car.program === "none") {
    if (now - know.opened <= LATE) return { state: say.CONNECTING, calm: true, why: "Connecting to the car." };
    return { state: say.NOT_CONFIRMED, why: "The car has not said what it is doing yet." };
  }
  if (know.halting && now - know.since > LATE) return { state: say.NOT_CONFIRMED, why: "The car did not confirm it stopped." };
  return null;
}

// The heartbeat goes out only while the socket drains: lines queued behind
// a stalled link would arrive together later, as a flood.
function drive(command) {
  if (held === command) return;
  held = command;
  know.heldAt = performance.now();
  clearInterval(beat);
  send(command);
  beat = setInterval(() => { if (open() && know.socket.bufferedAmount === 0) send("alive"); }, BEAT);
}

function letGo(why) {
  clearInterval(beat);
  beat = null;
  if (held === null) return;
  held = null;
  if (why) halt(why);
}

function halt(why) {
  if (!open()) return;
  send("rover_halt");
  if (!know.halting) know.since = performance.now();
  know.halting = why;
}

// The newest hold still down drives; none left, the car stops.
function follow() {
  const top = holds[holds.length - 1];
  if (top) drive(top.command);
  else letGo("release");
  render();
}

function hold(by, command) {
  down.add(by);
  if (notReady() || know.seat === "taken") return;
  if (!holds.length) Object.assign(know, { fault: "", lost: false, notice: "" });
  holds = holds.filter((h) => h.by !== by);
  holds.push({ by, command });
  follow();
}

function unhold(by) {
  down.delete(by);
  const before = holds.length;
  holds = holds.filter((h) => h.by !== by);
  if (holds.length !== before) follow();
}

// Stop, by button or key: held buttons no longer count.
function stop() {
  holds = [];
  letGo(null);
  halt("stop");
  render();
}

// A halt that was not ours while we held: a new press is needed.
function dropHolds() {
  holds = [];
  letGo(null);
}

function seatText() {
  if (know.frees && know.seat === "yours") {
    const s = (Math.max(0, know.frees - performance.now()) / 1000).toFixed(1);
    return down.size ? `Press again to drive; the car stays yours for ${s} s.`
      : `You let go; the car stays yours for ${s} s if you press again.`;
  }
  if (know.frees) {
    const s = (Math.max(0, know.frees - performance.now()) / 1000).toFixed(1);
    return `Free for anyone in ${s} s, unless the person driving presses again.`;
  }
  return say.SEAT[know.seat] || "";
}

function put(id, text) {
  if ($(id).textContent !== text) $(id).textContent = text;
}

function show(state, kind, detail, seat) {
  put("state", state);
  $("state").className = kind;
  put("detail", detail);
  put("seat", seat);
}

// Not confirmed lets go without a halt of our own: the heartbeats stop, so
// the car's dead-man stops it, and the pilot's reason is the one shown.
function render() {
  const not = notReady();
  if (not) {
    dropHolds();
    show(not.state, not.calm ? "waiting" : "unconfirmed", not.calm ? not.why : `${not.why} ${say.STOPS_ITSELF}`, "");
  } else if (know.halting) {
    show(say.STOPPING, "waiting", "Waiting for the car to confirm it stopped.", seatText());
  } else if (know.car.program === "rover_halt") {
    const mine = know.mine === "release" ? "You let go." : know.mine === "stop" ? "You stopped it." : "";
    show("Stopped", "stopped", mine || know.car.said || "", seatText());
  } else {
    show(`Moving (${say.MOVING[know.car.program] || know.car.program})`, "moving",
      know.seat === "yours" ? "You are driving." : "Someone else is driving.", seatText());
  }
  put("notice", know.notice || (know.fault !== $("detail").textContent ? know.fault : ""));
  const off = !!not;
  for (const b of buttons) {
    const isStop = b.dataset.command === "rover_halt";
    b.disabled = isStop ? !open() : off || know.seat === "taken";
    if (!isStop) b.setAttribute("aria-pressed", String(b.dataset.command === held));
  }
}

// Why the car stopped, from the pilot's reason and what this page saw.
function stoppedWhy(why, wasHolding) {
  if (why === "viewer" && wasHolding) return { fault: say.FAULTS.viewer };
  if (why === "start") return know.before ? { fault: say.FAULTS.restarted } : { said: "" };
  if (why === "silence") {
    const now = performance.now();
    if (now - know.stalled < 5000) return { fault: say.FAULTS.quiet };
    // This page was driving and kept its beat: the beats were lost on the way.
    if (know.lost || now - know.heldAt < 2000) return { fault: say.FAULTS.lost };
  }
  return { said: say.WHY[why] || "" };
}

// Looked at again the moment the next line is late, not only on the tick.
let lateTimer = null;

function heard(line) {
  if (performance.now() - know.tick > STALL) know.stalled = performance.now();
  know.heard = performance.now();
  clearTimeout(lateTimer);
  lateTimer = setTimeout(render, LATE + 1);
  const [word, ...rest] = line.split(" ");
  if (word === "seat") {
    if (rest[0] === "frees") {
      know.frees = performance.now() + Number(rest[1]);
    } else {
      know.seat = rest[0];
      know.frees = 0;
      if (rest[0] === "lost" || rest[0] === "taken") dropHolds();
    }
  } else if (word === "car") {
    const [program, why] = rest;
    const car = { program, why, said: "" };
    if (program === "rover_halt") {
      // Ours only if the car says it stopped as asked; a let-go that comes
      // after the car already stopped by a fault changes nothing: the
      // fault stays what is said.
      const ours = (know.halting === "release" || know.halting === "stop") && (why === "asked" || why === "viewer");
      const again = (ours || why === "asked") && know.car && know.car.program === "rover_halt" && know.car.fault;
      know.mine = ours && !again ? know.halting : null;
      know.halting = null;
      const wasHolding = holds.length > 0 || down.size > 0;
      if (!know.mine && held) dropHolds();
      if (again) Object.assign(car, { said: know.car.said, fault: true });
      else if (!know.mine) {
        const { fault, said } = stoppedWhy(why, wasHolding);
        if (fault) know.fault = fault;
        Object.assign(car, { said: fault || said, fault: !!fault });
      }
    }
    know.car = car;
    if (program !== "none") know.before = true;
    // A program's own lines come before its `car` line.
    know.notice = know.said.length ? "The car said: " + know.said.join("\n") : "";
    know.said = [];
  } else if (word === "driver") {
    if (know.said.length < 5) know.said.push(rest.join(" ").replace(/^[^:]*: /, ""));
  } else if (word === "refused") {
    know.notice = rest[0] === "seat-taken" ? "Someone else is driving: only Stop works for you now."
      : "The car's control program is shutting down.";
  } else if (word === "error") {
    const [what, how] = rest;
    if (what === "rover_halt") {
      know.halting = "failed";
      know.notice = "Stopping did not work yet; the car keeps trying.";
    } else if (how === "hung") {
      if (!know.halting) know.since = performance.now();
      know.halting = "hung";
      know.notice = `${say.NAMES[what] || what} got stuck and was ended; stopping the car.`;
    } else if (how === "failed" || how === "unstarted") {
      know.notice = `${say.NAMES[what] || what} did not work.`;
    } else {
      know.notice = say.ERRORS[what] || "The car reported a problem: " + rest.join(" ");
    }
  }
  render();
}

function connect() {
  const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/drive");
  if (know.socket && know.socket.readyState <= WebSocket.OPEN) { know.socket.onclose = null; know.socket.close(); }
  Object.assign(know, { socket, opened: performance.now(), car: null, halting: null, mine: null, seat: null, frees: 0, said: [] });
  pending = "";
  socket.onopen = () => { know.opened = know.heard = performance.now(); render(); };
  socket.onmessage = (e) => {
    pending += e.data;
    const lines = pending.split("\n");
    pending = lines.pop();
    lines.forEach(heard);
  };
  socket.onclose = () => {
    // Never resume driving after a drop: a new press is needed.
    dropHolds();
    if (know.before) know.lost = true;
    render();
    setTimeout(start, 1000);
  };
  render();
}

function disconnect() {
  const socket = know.socket;
  know.socket = null;
  if (socket) { socket.onclose = null; socket.close(); }
  dropHolds();
}

listen(buttons, { hold, unhold, stop });

// Leaving the page, by any way, lets go of everything.
function away() {
  down.clear();
  if (holds.length || held) { holds = []; follow(); }
}
addEventListener("blur", away);
addEventListener("pagehide", away);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") away();
});

// The state is a level: looked at again and again, not only on news.
setInterval(() => {
  const now = performance.now();
  if (now - know.tick > STALL) know.stalled = now;
  know.tick = now;
  if (held) know.heldAt = now;
  render();
}, 100);

// What a link's key came to, said until the next press.
const tell = (text) => { know.fault = text; render(); };
const start = startKey({ connect, disconnect, render, tell });
render();
