// SPDX-License-Identifier: MIT
// What the drive page knows and says, without the page: the pilot's lines,
// this page's own link, the presses, the key's answers and the camera go
// in as events, each with the time it happened (`at`, in ms); what to do
// comes out of update(), and every word the page shows out of
// drive-shown.js's view().
// Nothing here touches the document, the network or a clock, so a table
// of event sequences can run it under node.
import * as say from "./drive-words.js";

// What a late word from the car means: the pilot says `beat` every 250 ms,
// so 600 ms without any line is two missed beats and more. A halt not
// confirmed within it is not confirmed.
export const LATE = 600;
// Our own ticks come every 100 ms: a gap this long means this page's
// script stood still (a frozen tab), not the car.
export const STALL = 400;
// How many of the camera's last intervals its pace is learnt from.
const PACE = 4;

// link: none (no socket yet), connecting, open, closed. car: the pilot's
// last `car` line ({ program, why, said, fault }), null until one comes on
// this connection. stopped: the car was stopped when last heard, and this
// page has asked it for no motion since: kept over a lost link, so that
// the page never says a stopped car will stop. halting: a halt is asked
// (by us: "release" or "stop"; by the pilot after a stuck program: "hung",
// after a halt that did not work: "failed") and its `car` line has not
// come; since: when. lost: this
// page lost its connection, or heard nothing for too long, since the last
// press; fault: the last thing that went wrong for this page's drive,
// said until the car's state moves on or the next press; before: this
// page has heard the car on some connection in this visit. holds: what is
// held, newest last ({ by, command }); down: what is physically down, held
// or not; held: the motion this page drives now. busy: the pilot turned
// this page away (`error busy`), until it lets it in; turned: it did so on
// this connection.
export function initial(at = 0) {
  return {
    link: "none", opened: at, heard: 0, car: null, stopped: false, halting: null, since: 0, mine: null, seat: null, frees: 0, freesFor: 0,
    notice: "", said: [], lost: false, fault: "", before: false, heldAt: -Infinity, tick: at, stalled: -Infinity,
    holds: [], down: [], held: null, lastMoving: null, key: { why: "", said: "" }, busy: false, turned: false, watching: 0,
    camera: { status: "connecting", why: say.CAMERA.connecting, frame: -Infinity, frames: 0, gaps: [], gap: 0, leaf: "", shown: "" },
  };
}

export const open = (s) => s.link === "open";

// What keeps this page from driving: { state, calm, why }, or null.
export function notReady(s, at) {
  if (s.key.why) return { state: say.NOT_CONNECTED, calm: true, why: s.key.said === say.KEY.renewed ? say.KEY.renewed : s.key.why };
  // Turned away: from `error busy` on, whether the pilot still holds the
  // socket (for its one line, a Stop) or has closed it.
  if (s.busy) return { state: say.PAUSED, why: say.BUSY };
  if (!open(s)) {
    // No socket yet: the key is being looked at, which is a connecting too.
    const connecting = s.link === "none" || s.link === "connecting";
    if (connecting && at - s.opened <= LATE) return { state: say.CONNECTING, calm: true, why: "Connecting to the car." };
    return { state: say.NOT_CONFIRMED, why: connecting ? "Connecting to the car." : "No connection to the car; trying again." };
  }
  if (at - s.heard > LATE) return { state: say.NOT_CONFIRMED, why: "No word from the car for over half a second.", late: true };
  if (s.halting === "failed") return { state: say.NOT_CONFIRMED, why: "Stopping did not work yet; the car keeps trying." };
  if (!s.car || s.car.program === "none") {
    if (at - s.opened <= LATE) return { state: say.CONNECTING, calm: true, why: "Connecting to the car." };
    return { state: say.NOT_CONFIRMED, why: "The car has not said what it is doing yet." };
  }
  if (s.halting && at - s.since > LATE) return { state: say.NOT_CONFIRMED, why: "The car did not confirm it stopped." };
  return null;
}

// Each update returns what the page must do: { send: LINE }, { beat: true
// | false } (our `alive` every 100 ms while a motion is held), { vibrate },
// { haltAnyway } (a Stop while the pilot turns this page away: on a
// connection of its own), { retry: "soon" | "later" }.
function drive(s, command, at, out) {
  if (s.held === command) return;
  s.held = command;
  s.heldAt = at;
  s.stopped = false;
  out.push({ send: command }, { beat: true });
}

function halt(s, why, at, out) {
  if (!open(s)) {
    if (why === "stop" && s.busy) out.push({ haltAnyway: true });
    return;
  }
  out.push({ send: "rover_halt" });
  if (!s.halting) s.since = at;
  s.halting = why;
}

function letGo(s, why, at, out) {
  if (s.held !== null || s.holds.length) out.push({ beat: false });
  if (s.held === null) return;
  s.held = null;
  if (why) halt(s, why, at, out);
}

// A halt that was not ours while we held: a new press is needed.
function dropHolds(s, out) {
  if (s.held !== null) out.push({ beat: false });
  s.holds = [];
  s.held = null;
}

// The newest hold still down drives; none left, the car stops.
function follow(s, at, out) {
  const top = s.holds[s.holds.length - 1];
  if (top) drive(s, top.command, at, out);
  else letGo(s, "release", at, out);
}

function press(s, by, command, at, out) {
  if (command === "rover_halt") return stop(s, at, out);
  if (!s.down.includes(by)) s.down.push(by);
  if (notReady(s, at) || s.seat === "taken") return;
  if (!s.holds.length) Object.assign(s, { fault: "", lost: false, notice: "" });
  s.holds = s.holds.filter((h) => h.by !== by);
  s.holds.push({ by, command });
  follow(s, at, out);
}

function release(s, by, at, out) {
  s.down = s.down.filter((d) => d !== by);
  const before = s.holds.length;
  s.holds = s.holds.filter((h) => h.by !== by);
  if (s.holds.length !== before) follow(s, at, out);
}

// Stop, by button, key or pad: held buttons no longer count.
function stop(s, at, out) {
  s.holds = [];
  letGo(s, null, at, out);
  halt(s, "stop", at, out);
  out.push({ vibrate: true });
}

// Leaving the page, by any way, lets go of everything.
function away(s, at, out) {
  s.down = [];
  if (s.holds.length || s.held) {
    s.holds = [];
    follow(s, at, out);
  }
}

// Why the car stopped, from the pilot's reason and what this page saw.
// A greeting (the first `car` line of a connection) tells of the past: on
// this visit's first connection it is no news; after a reconnect it is
// this page's own drive that ended, or news only if the car was moving.
function stoppedWhy(s, why, wasHolding, greeting, at) {
  if (greeting && !s.before) return { said: "" };
  if (why === "viewer" && wasHolding) return { fault: say.FAULTS.viewer };
  if (why === "start") return s.before ? { fault: say.FAULTS.restarted } : { said: "" };
  const driving = s.lost || at - s.heldAt < 2000;
  if (why === "silence" || why === "closed") {
    if (why === "silence" && at - s.stalled < 5000) return { fault: say.FAULTS.quiet };
    // This page was driving and kept its beat: its link went, not its person.
    if (driving && (greeting || why === "silence")) return { fault: say.FAULTS.lost };
  }
  if (greeting && s.lastMoving === false) return { said: "" };
  return { said: say.WHY[why] || "" };
}

function fault(s, text, out) {
  if (text && text !== s.fault) out.push({ vibrate: true });
  s.fault = text;
}

function carLine(s, program, why, at, out) {
  const greeting = s.car === null;
  const car = { program, why, said: "", fault: false };
  if (program === "rover_halt") {
    // Ours only if the car says it stopped as asked; a let-go that comes
    // after the car already stopped by a fault changes nothing: the
    // fault stays what is said.
    const ours = (s.halting === "release" || s.halting === "stop") && (why === "asked" || why === "viewer");
    const again = (ours || why === "asked") && s.car && s.car.program === "rover_halt" && s.car.fault;
    s.mine = ours && !again ? s.halting : null;
    s.halting = null;
    const wasHolding = s.holds.length > 0 || s.down.length > 0;
    if (!s.mine && s.held) dropHolds(s, out);
    if (again) Object.assign(car, { said: s.car.said, fault: true });
    else if (!s.mine) {
      const { fault: f, said } = stoppedWhy(s, why, wasHolding, greeting, at);
      if (f) fault(s, f, out);
      Object.assign(car, { said: f || said, fault: !!f });
    }
  } else if (program !== "none" && !(s.car && s.car.program === program)) {
    // The car's state moved on: what went wrong before is over, and this
    // page's lost drive with it.
    s.fault = "";
    s.lost = false;
  }
  s.car = car;
  // A `car` line comes once the program has run: a halt's, once it held.
  s.stopped = program === "rover_halt";
  s.lastMoving = program !== "rover_halt" && program !== "none";
  if (program !== "none") s.before = true;
  // A program's own lines come before its `car` line.
  s.notice = s.said.length ? "The car said: " + s.said.join("\n") : "";
  s.said = [];
}

function line(s, text, at, out) {
  if (at - s.tick > STALL) s.stalled = at;
  s.heard = at;
  const [word, ...rest] = text.split(" ");
  if (word === "seat") {
    s.busy = false;
    if (rest[0] === "frees") {
      s.frees = at + Number(rest[1]);
      s.freesFor = Number(rest[1]);
    } else {
      s.seat = rest[0];
      s.frees = 0;
      if (rest[0] === "lost" || rest[0] === "taken") dropHolds(s, out);
    }
  } else if (word === "car") {
    carLine(s, rest[0], rest[1], at, out);
  } else if (word === "watching") {
    s.watching = Number(rest[0]) || 0;
  } else if (word === "driver") {
    if (s.said.length < 5) s.said.push(rest.join(" ").replace(/^[^:]*: /, ""));
  } else if (word === "refused") {
    s.notice = rest[0] === "seat-taken" ? "Someone else is driving: only Stop works for you now."
      : "The car's control program is shutting down.";
  } else if (word === "error") {
    const [what, how] = rest;
    if (what === "busy") {
      // Turned away: the pilot hears one line more (a Stop is taken), then
      // closes this connection, within a second.
      s.busy = true;
      s.turned = true;
      s.notice = "";
    } else if (what === "rover_halt") {
      s.halting = "failed";
      s.stopped = false;
      s.notice = "Stopping did not work yet; the car keeps trying.";
      out.push({ vibrate: true });
    } else if (how === "hung") {
      // A program ran that has not ended: whatever it is, the car may move.
      s.stopped = false;
      if (!s.halting) s.since = at;
      s.halting = "hung";
      s.notice = `${say.NAMES[what] || what} got stuck and was ended; stopping the car.`;
      out.push({ vibrate: true });
    } else if (how === "failed" || how === "unstarted") {
      s.stopped = false;
      s.notice = `${say.NAMES[what] || what} did not work.`;
      out.push({ vibrate: true });
    } else {
      s.notice = say.ERRORS[what] || "The car reported a problem: " + rest.join(" ");
    }
  }
}

// Not confirmed lets go without a halt of our own: the heartbeats stop, so
// the car's dead-man stops it, and the pilot's reason is the one shown.
function settle(s, at, out) {
  const not = notReady(s, at);
  if (not) {
    // Only a page that was driving lost its drive.
    if (not.late && s.held !== null && !s.lost) {
      s.lost = true;
      out.push({ vibrate: true });
    }
    dropHolds(s, out);
  }
}

export function update(s, e) {
  const out = [];
  const { at } = e;
  switch (e.type) {
    case "connecting":
      Object.assign(s, { link: "connecting", opened: at, car: null, halting: null, mine: null, seat: null, frees: 0, said: [], watching: 0,
        turned: false });
      break;
    case "open":
      Object.assign(s, { link: "open", opened: at, heard: at });
      break;
    case "closed":
      // Never resume driving after a drop: a new press is needed.
      if (s.before && (s.held !== null || at - s.heldAt < 2000)) s.lost = true;
      // Paused only while the car turns this page away: a connection that
      // ended without saying so is no connection.
      if (!s.turned) s.busy = false;
      dropHolds(s, out);
      s.link = "closed";
      s.watching = 0;
      out.push({ retry: s.busy ? "later" : "soon" });
      break;
    case "gone":
      // The page let go of its connection itself (the key forgotten).
      dropHolds(s, out);
      Object.assign(s, { link: "none", watching: 0 });
      break;
    case "line":
      line(s, e.line, at, out);
      break;
    case "tick":
      if (at - s.tick > STALL) s.stalled = at;
      s.tick = at;
      if (s.held) s.heldAt = at;
      break;
    case "press":
      press(s, e.by, e.command, at, out);
      break;
    case "release":
      release(s, e.by, at, out);
      break;
    case "stop":
      stop(s, at, out);
      break;
    case "away":
      away(s, at, out);
      break;
    case "key":
      s.key = { why: e.why || "", said: e.said || "" };
      if (s.key.why) s.busy = false;
      break;
    case "told":
      s.fault = e.text;
      break;
    case "camera":
      Object.assign(s.camera, { status: e.status, why: e.why || "" });
      if (e.status !== "live") Object.assign(s.camera, { frame: -Infinity, frames: 0, gaps: [], gap: 0, shown: "" });
      break;
    case "frame": {
      const c = s.camera;
      // The camera's interval, learnt from the stream itself: the longest
      // of its last few, so that frames that came together after a busy
      // moment do not make the next ordinary one look late. The first is
      // none: a stream begins with the camera's newest frame, whenever it
      // was taken.
      if (c.frames >= 2) c.gaps = [...c.gaps.slice(1 - PACE), at - c.frame];
      c.gap = c.gaps.length ? Math.max(...c.gaps) : 0;
      c.frames++;
      c.frame = at;
      // The name goes with the picture: it changes on a frame.
      c.shown = c.leaf;
      break;
    }
    case "leaf":
      s.camera.leaf = e.name;
      if (s.camera.frame === -Infinity) s.camera.shown = "";
      break;
    default:
      throw new Error(`no such event: ${e.type}`);
  }
  settle(s, at, out);
  return out;
}
