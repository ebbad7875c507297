// SPDX-License-Identifier: MIT
// What the drive page shows, from its state alone (drive-state.js): the
// headline, the reason, the seat line, the notice, which buttons work,
// what Stop can do, how many watch, and the camera's view.
import * as say from "./drive-words.js";
import { LATE, notReady, open } from "./drive-state.js";

// The car's dead-man: half a second after this page's last word reached
// it, the car has stopped by itself.
const SILENCE = 500;
// A picture with no new frame for this many of its own intervals is old.
const OLD_AFTER = 2;
const MOTIONS = Object.keys(say.MOVING);

const seconds = (ms) => (Math.max(0, ms) / 1000).toFixed(1);

// The countdown as shown; read out (spoken) once, with the time it began at.
function seatText(s, at, spoken = false) {
  const left = seconds(spoken ? s.freesFor : s.frees - at);
  if (s.frees && s.seat === "yours") {
    return s.down.length ? `Press again to drive; the car stays yours for ${left} s.`
      : `You let go; the car stays yours for ${left} s if you press again.`;
  }
  if (s.frees) return `Free for anyone in ${left} s, unless the person driving presses again.`;
  // A finger or key still down from before: its press was not taken.
  if (s.seat === "free" && s.down.length && !s.holds.length) return say.SEAT.again;
  return say.SEAT[s.seat] || "";
}

// What Stop can do now, beside it.
function stopHint(s, not) {
  if (s.key.why) return say.STOP_HINT.noKey;
  if (s.busy) return say.STOP_HINT.paused;
  if (!open(s)) return say.STOP_HINT.noLink;
  if (not) return say.STOP_HINT.unsure;
  return s.seat === "taken" ? say.STOP_HINT.watching : say.STOP_HINT.ready;
}

function watchingText(s) {
  if (!open(s) || !s.watching) return "";
  return s.watching === 1 ? say.WATCHING.alone : say.WATCHING.many(s.watching);
}

// The camera: live only while frames come at their pace.
function cameraView(s, at) {
  const c = s.camera;
  if (c.status !== "live") return { live: false, old: "", none: c.why, label: say.CAMERA.label.live, leaf: "" };
  if (c.frame === -Infinity) return { live: true, old: "", none: "", label: say.CAMERA.label.waiting, leaf: "" };
  const since = at - c.frame;
  if (c.gap && since > OLD_AFTER * c.gap) {
    return { live: true, old: say.CAMERA.old(seconds(since)), none: "", label: say.CAMERA.label.old, leaf: "" };
  }
  return { live: true, old: "", none: "", label: say.CAMERA.label.live, leaf: c.shown };
}

// Everything the page shows, from the state alone.
export function view(s, at) {
  const not = notReady(s, at);
  let state, kind, detail, seat = "";
  if (not) {
    state = not.state;
    kind = not.calm ? "waiting" : "unconfirmed";
    // Half a second after the car last heard this page, it has stopped by
    // itself; a car already stopped has nothing to stop.
    const late = not.late && at - s.heard > LATE + SILENCE;
    const then = s.stopped ? say.WAS_STOPPED : late ? say.STOPPED_ITSELF : say.STOPS_ITSELF;
    detail = not.calm || not.state === say.PAUSED ? not.why : `${not.why} ${then}`;
  } else if (s.halting) {
    [state, kind, detail, seat] = [say.STOPPING, "waiting", "Waiting for the car to confirm it stopped.", seatText(s, at)];
  } else if (s.car.program === "rover_halt") {
    const mine = s.mine === "release" ? "You let go." : s.mine === "stop" ? "You stopped it." : "";
    [state, kind, detail, seat] = ["Stopped", "stopped", mine || s.car.said || "", seatText(s, at)];
  } else {
    state = `Moving (${say.MOVING[s.car.program] || s.car.program})`;
    kind = "moving";
    detail = s.seat === "yours" ? "You are driving." : "Someone else is driving.";
    seat = seatText(s, at);
  }
  const notice = s.notice || (s.fault !== detail ? s.fault : "");
  const motions = !not && s.seat !== "taken";
  const enabled = {};
  for (const m of MOTIONS) enabled[m] = motions;
  enabled.rover_halt = open(s) || (s.busy && !s.key.why);
  return {
    state, kind, detail, seat, seatSaid: seat && seatText(s, at, true), notice, enabled, pressed: s.held, stopHint: stopHint(s, not),
    watching: watchingText(s), camera: cameraView(s, at),
  };
}
