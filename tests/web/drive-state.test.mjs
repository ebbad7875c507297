// SPDX-License-Identifier: MIT
// The drive page's state without a browser: sequences of events (the
// pilot's lines, the page's own link, presses, the key's answers, the
// camera), each with its time in ms, and what the page then shows: the
// headline, the reason, the seat line, the notice, which buttons are
// greyed out, and what it sent. Every sentence is typed here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { initial, update } from "../../site/drive-state.js";
import { view } from "../../site/drive-shown.js";

const SIX = ["rover_ahead", "rover_astern", "rover_portside", "rover_starboard", "rover_sunwise", "rover_widdershins"];
const ALL = [...SIX, "rover_halt"];
const FREE = "Nobody has the car: hold a button to drive.";
const AGAIN = "Nobody has the car now: let go and press again to drive.";
const YOURS = "The car is yours to drive.";
const TAKEN = "Someone else has the car. You can watch, and Stop works for everyone.";
const LOST = "The connection to the car was lost; the car stopped by itself.";
const RESTARTED = "The car's control program restarted; the car was stopped.";
const QUIET = "This page went quiet, so the car stopped.";
const VIEWER = "Stopped by another viewer: press again to drive.";
const SHUTTING = "The car's control program is shutting down; the car was stopped.";
const RENEWED = "The car's drive key was renewed: scan the new code or type the new key.";
const NEEDED = "This browser needs the drive key.";
const BUSY = "This car has too many pages open; watching is paused.";
const STOPS = "The car should stop by itself within half a second.";
const STOPPED = "The car will have stopped by itself by now.";
const WAS_STOPPED = "The car was stopped when this page last heard from it.";
const NO_LINK = "No connection to the car; trying again.";
const NO_KEY_YET = "The car has no drive key yet: its owner makes one on the board with sudo leaf-rover-key --new.";
// Told over a good cookie: the link's key was not sent.
const LINK_EMPTY = "This link's key is empty: nothing was changed.";

// Events: [at, type, ...], with shorthands for a line heard.
const at = (t, type, ...rest) => [t, type, ...rest];
const heard = (t, ...lines) => lines.map((l) => at(t, "line", l));
// A visit's first connection, the car stopped, nobody driving.
const READY = [at(0, "connecting"), at(10, "open"), ...heard(20, "seat free", "car rover_halt start")];
// ... and this page driving Ahead from 100 ms, the car confirming at 150.
const DRIVING = [...READY, at(100, "press", "mouse", "rover_ahead"), ...heard(150, "seat yours", "car rover_ahead asked"),
  ...heard(250, "beat"), at(300, "tick")];
// A later connection of the same visit, greeted with the car's last line.
const again = (t, ...lines) => [at(t, "closed"), at(t + 1000, "connecting"), at(t + 1010, "open"), ...heard(t + 1020, ...lines)];
// Another page drives while this one watches.
const WATCHING = [...READY, ...heard(200, "seat taken", "car rover_ahead asked")];

const event = ([t, type, a, b]) => {
  if (type === "line") return { at: t, type, line: a };
  if (type === "press") return { at: t, type, by: a, command: b };
  if (type === "release") return { at: t, type, by: a };
  if (type === "key") return { at: t, type, why: a, said: b };
  if (type === "told") return { at: t, type, text: a };
  if (type === "camera") return { at: t, type, status: a, why: b };
  if (type === "leaf") return { at: t, type, name: a };
  return { at: t, type };
};

// name, events, when to look (the last event's time unless given), and
// what must be shown; sent: every line sent, in order.
const SEQUENCES = [
  { name: "a first visit: connecting, within the first 600 ms", events: [at(0, "connecting")], look: 300,
    shows: { state: "Connecting…", detail: "Connecting to the car.", seat: "", notice: "", disabled: ALL } },
  { name: "a first visit: stopped, nobody driving, the pilot's start no news", events: READY,
    shows: { state: "Stopped", detail: "", seat: FREE, notice: "", disabled: [] } },
  { name: "a page opened after the tab driving was closed: no old reason", events: [at(0, "connecting"), at(10, "open"),
    ...heard(20, "seat free", "car rover_halt closed")], shows: { state: "Stopped", detail: "", seat: FREE, notice: "" } },
  { name: "a page opened after another viewer's stop: no old reason", events: [at(0, "connecting"), at(10, "open"),
    ...heard(20, "seat frees 1200", "car rover_halt viewer")], shows: { state: "Stopped", detail: "" } },
  { name: "holding Ahead: moving, yours", events: DRIVING,
    shows: { state: "Moving (ahead)", detail: "You are driving.", seat: YOURS, notice: "", disabled: [], pressed: "rover_ahead" },
    sent: ["rover_ahead"] },
  { name: "let go: stopping until the car confirms", events: [...DRIVING, at(400, "release", "mouse")],
    shows: { state: "Stopping…", detail: "Waiting for the car to confirm it stopped.", pressed: null }, sent: ["rover_ahead", "rover_halt"] },
  { name: "let go, confirmed: the seat's countdown", events: [...DRIVING, at(400, "release", "mouse"),
    ...heard(450, "seat frees 2000", "car rover_halt asked")], look: 950,
    shows: { state: "Stopped", detail: "You let go.", seat: "You let go; the car stays yours for 1.5 s if you press again." } },
  { name: "let go, a halt not confirmed within 600 ms", events: [...DRIVING, at(400, "release", "mouse"), ...heard(500, "beat"),
    at(1001, "tick")], shows: { state: "Not confirmed", detail: `The car did not confirm it stopped. ${STOPS}`, seat: "", disabled: SIX } },
  { name: "another viewer stops the car under a held finger", events: [...DRIVING, ...heard(500, "seat frees 2000", "car rover_halt viewer")],
    shows: { state: "Stopped", detail: VIEWER, seat: "Press again to drive; the car stays yours for 2.0 s.", notice: "" } },
  { name: "Space with W held: stopped, W still down, press again", events: [...READY, at(100, "press", "key w", "rover_ahead"),
    ...heard(150, "seat yours", "car rover_ahead asked"), at(200, "stop"), ...heard(250, "seat frees 2000", "car rover_halt asked")],
    shows: { state: "Stopped", detail: "You stopped it.", seat: "Press again to drive; the car stays yours for 2.0 s." },
    sent: ["rover_ahead", "rover_halt"] },
  { name: "a watcher: someone else drives, only Stop", events: WATCHING,
    shows: { state: "Moving (ahead)", detail: "Someone else is driving.", seat: TAKEN, notice: "", disabled: SIX } },
  { name: "a watcher presses Ahead: nothing sent", events: [...WATCHING, at(300, "press", "mouse", "rover_ahead")],
    shows: { state: "Moving (ahead)", pressed: null, disabled: SIX }, sent: [] },
  { name: "a watcher's Stop is sent", events: [...WATCHING, at(300, "stop")], shows: { state: "Stopping…" }, sent: ["rover_halt"] },
  { name: "a watcher: the driver lets go", events: [...WATCHING, ...heard(300, "seat frees 2000", "car rover_halt asked")],
    shows: { state: "Stopped", detail: "The person driving let go.", seat: "Free for anyone in 2.0 s, unless the person driving presses again." } },
  { name: "a watcher's finger down when the seat frees is told to press again", events: [...WATCHING,
    at(300, "press", "mouse", "rover_ahead"), ...heard(400, "seat frees 2000", "car rover_halt asked"), ...heard(2400, "seat free")],
    shows: { state: "Stopped", seat: AGAIN, disabled: [] }, sent: [] },
  { name: "... and lifted, the seat line is the plain one", events: [...WATCHING, at(300, "press", "mouse", "rover_ahead"),
    ...heard(400, "seat frees 2000", "car rover_halt asked"), ...heard(2400, "seat free"), at(2500, "release", "mouse")],
    shows: { seat: FREE } },
  { name: "the pilot restarts under a held finger: why, and press again", events: [...DRIVING, ...again(400, "seat free", "car rover_halt start")],
    shows: { state: "Stopped", detail: RESTARTED, seat: AGAIN, notice: "" } },
  { name: "the pilot restarted, then another drives: the old reason goes", events: [...DRIVING, at(400, "release", "mouse"),
    ...again(500, "seat free", "car rover_halt start"), ...heard(3000, "seat taken", "car rover_ahead asked")],
    shows: { state: "Moving (ahead)", detail: "Someone else is driving.", seat: TAKEN, notice: "" } },
  { name: "this page's own link cut and back: its connection blamed, not a page that went away", events: [...DRIVING,
    ...again(400, "seat free", "car rover_halt closed")], shows: { state: "Stopped", detail: LOST } },
  { name: "this page's link cut and back, the dead-man's reason: lost", events: [...DRIVING, ...again(400, "seat free", "car rover_halt silence")],
    shows: { state: "Stopped", detail: LOST } },
  { name: "a watcher's link cut and back: the car had stopped meanwhile, no reason of its own", events: [...READY,
    ...heard(200, "seat taken", "car rover_halt asked"), ...again(300, "seat free", "car rover_halt closed")],
    shows: { state: "Stopped", detail: "" } },
  { name: "a watcher's link cut while the car moved: back, the news", events: [...WATCHING, ...again(300, "seat free", "car rover_halt closed")],
    shows: { state: "Stopped", detail: "The page driving it went away, so the car stopped." } },
  { name: "the link frozen while driving: not confirmed, Stop still there", events: [...DRIVING, at(851, "tick")],
    shows: { state: "Not confirmed", detail: `No word from the car for over half a second. ${STOPS}`, seat: "", disabled: SIX, pressed: null } },
  { name: "the link frozen while driving: a vibration, once", events: [...DRIVING, at(851, "tick"), at(1200, "tick")],
    shows: { state: "Not confirmed" }, effect: "vibrate", once: "vibrate" },
  { name: "a Stop: a vibration", events: [...DRIVING, at(400, "stop")], shows: { state: "Stopping…" }, effect: "vibrate" },
  { name: "a plain let-go: no vibration", events: [...DRIVING, at(400, "release", "mouse"), ...heard(450, "seat frees 2000", "car rover_halt asked")],
    shows: { detail: "You let go." }, none: "vibrate" },
  { name: "the link frozen for 2 s: the car has stopped by itself by now", events: [...DRIVING, at(851, "tick"), at(2250, "tick")],
    shows: { state: "Not confirmed", detail: `No word from the car for over half a second. ${STOPPED}` } },
  { name: "the link frozen, then mended: lost", events: [...DRIVING, at(851, "tick"),
    ...heard(3000, "seat frees 2000", "car rover_halt silence", "beat")], shows: { state: "Stopped", detail: LOST, notice: "" } },
  { name: "the link mended, another drives: the old reason goes", events: [...DRIVING, at(851, "tick"),
    ...heard(3000, "seat frees 2000", "car rover_halt silence"), ...heard(5000, "seat free"), ...heard(6000, "seat taken", "car rover_ahead asked")],
    shows: { state: "Moving (ahead)", detail: "Someone else is driving.", notice: "" } },
  { name: "lost, then another drove and stopped; this page's link cut and back: not its drive", events: [...DRIVING, at(851, "tick"),
    ...heard(3000, "seat frees 2000", "car rover_halt silence"), at(3100, "release", "mouse"), ...heard(5000, "seat free"),
    ...heard(6000, "seat taken", "car rover_ahead asked"), ...heard(7000, "seat frees 2000", "car rover_halt asked"),
    ...again(8000, "seat free", "car rover_halt closed")], shows: { state: "Stopped", detail: "", notice: "" } },
  { name: "the lost reason stays while the car stays stopped", events: [...DRIVING, at(851, "tick"),
    ...heard(3000, "seat frees 2000", "car rover_halt silence"), at(4000, "release", "mouse"), ...heard(5000, "seat free"),
    ...heard(6000, "beat")], shows: { state: "Stopped", detail: LOST, seat: FREE } },
  { name: "this page froze: it says it went quiet itself", events: [...DRIVING, at(400, "freeze"), at(1500, "tick"),
    ...heard(1500, "car rover_halt silence")],
    shows: { state: "Stopped", detail: QUIET } },
  { name: "a press clears the last reason", events: [...DRIVING, ...again(400, "seat free", "car rover_halt silence"),
    at(2000, "release", "mouse"), at(2100, "press", "mouse", "rover_astern"), ...heard(2150, "seat yours", "car rover_astern asked")],
    shows: { state: "Moving (back)", detail: "You are driving.", notice: "" } },
  { name: "the key renewed while driving: the pilot shuts down, then the key says so", events: [...DRIVING,
    ...heard(400, "car rover_halt stop"), at(410, "closed"), at(1400, "key", NEEDED, RENEWED)],
    shows: { state: "Not connected", detail: RENEWED, seat: "", notice: "", disabled: ALL } },
  { name: "the pilot shutting down: said while the link lasts", events: [...DRIVING, ...heard(400, "car rover_halt stop")],
    shows: { state: "Stopped", detail: SHUTTING } },
  { name: "the board has no key yet: how its owner makes one", events: [at(0, "key", NO_KEY_YET, "")],
    shows: { state: "Not connected", detail: NO_KEY_YET, seat: "", disabled: ALL } },
  { name: "no key in this browser", events: [at(0, "key", NEEDED, "")],
    shows: { state: "Not connected", detail: NEEDED, seat: "", disabled: ALL, stopHint: "Stop works once this browser has the drive key." } },
  { name: "no connection: not confirmed, all greyed out", events: [at(0, "connecting"), at(300, "closed"), at(700, "tick")],
    shows: { state: "Not confirmed", detail: `No connection to the car; trying again. ${STOPS}`, disabled: ALL,
      stopHint: "Stop works again once the page reaches the car." } },
  { name: "the link lost while the car stood: it was stopped, not that it will stop", events: [...READY, at(300, "closed"), at(700, "tick")],
    shows: { state: "Not confirmed", detail: `${NO_LINK} ${WAS_STOPPED}`, disabled: ALL } },
  { name: "the key renewed: the pilot stops the car, says so, and the link goes: it was stopped", events: [...DRIVING,
    ...heard(400, "car rover_halt stop"), at(410, "closed")], look: 1000,
    shows: { state: "Not confirmed", detail: `${NO_LINK} ${WAS_STOPPED}`, seat: "", notice: "", disabled: ALL } },
  { name: "... and 2 s later, the same: no dead-man's words for a stopped car", events: [...DRIVING,
    ...heard(400, "car rover_halt stop"), at(410, "closed")], look: 2500, shows: { detail: `${NO_LINK} ${WAS_STOPPED}` } },
  { name: "the link lost while stopped, trying again: connecting, it was stopped", events: [...READY, at(300, "closed"),
    at(1300, "connecting"), at(2000, "tick")], shows: { state: "Not confirmed", detail: `Connecting to the car. ${WAS_STOPPED}` } },
  { name: "the link lost while driving: the car stops by itself", events: [...DRIVING, at(400, "closed"), at(500, "tick")],
    shows: { state: "Not confirmed", detail: `${NO_LINK} ${STOPS}`, disabled: ALL } },
  { name: "the link lost while another drives: the car stops by itself", events: [...WATCHING, at(300, "closed"), at(400, "tick")],
    shows: { state: "Not confirmed", detail: `${NO_LINK} ${STOPS}` } },
  { name: "the link lost after a press whose motion the car has not confirmed: it may move", events: [...READY,
    at(100, "press", "mouse", "rover_ahead"), at(120, "closed"), at(200, "tick")], shows: { detail: `${NO_LINK} ${STOPS}` } },
  { name: "the link lost after a let-go the car has not confirmed: it may still move", events: [...DRIVING, at(400, "release", "mouse"),
    at(420, "closed"), at(500, "tick")], shows: { detail: `${NO_LINK} ${STOPS}` } },
  { name: "the link lost after a halt that did not work: it may move", events: [...DRIVING, at(400, "release", "mouse"),
    ...heard(450, "error rover_halt failed"), at(460, "closed"), at(500, "tick")], shows: { detail: `${NO_LINK} ${STOPS}` } },
  { name: "the link lost while another page's motion hangs: it may move", events: [...READY, ...heard(200, "seat taken", "error rover_ahead hung"),
    at(300, "closed"), at(400, "tick")], shows: { detail: `${NO_LINK} ${STOPS}` } },
  { name: "stopped, back, greeted moving, lost again: it stops by itself", events: [...READY, ...again(300, "seat taken", "car rover_ahead asked"),
    at(1400, "closed"), at(1500, "tick")], shows: { detail: `${NO_LINK} ${STOPS}` } },
  { name: "moving, back, greeted stopped, lost again: it was stopped", events: [...WATCHING, ...again(300, "seat free", "car rover_halt asked"),
    at(1400, "closed"), at(1500, "tick")], shows: { detail: `${NO_LINK} ${WAS_STOPPED}` } },
  { name: "no word from a stopped car for 2 s: it was stopped, not that it stopped by itself", events: [...READY, at(2500, "tick")],
    shows: { state: "Not confirmed", detail: `No word from the car for over half a second. ${WAS_STOPPED}` } },
  { name: "turned away: paused, Stop still there", events: [at(0, "connecting"), at(10, "open"), ...heard(20, "error busy"), at(30, "closed")],
    shows: { state: "Paused", detail: BUSY, seat: "", notice: "", disabled: SIX,
      stopHint: "Stop still reaches the car while watching is paused." } },
  { name: "turned away, the pilot still waiting for its one line: paused, not unconfirmed", events: [at(0, "connecting"),
    at(10, "open"), ...heard(20, "error busy"), at(900, "tick")],
    shows: { state: "Paused", detail: BUSY, seat: "", notice: "", watching: "", disabled: SIX,
      stopHint: "Stop still reaches the car while watching is paused." } },
  { name: "turned away, Stop pressed before the pilot closes: it goes on that connection, still paused", events: [at(0, "connecting"),
    at(10, "open"), ...heard(20, "error busy"), at(500, "stop")], shows: { state: "Paused", detail: BUSY }, sent: ["rover_halt"],
    none: "haltAnyway" },
  { name: "turned away, Stop pressed: it goes on a connection of its own, still paused", events: [at(0, "connecting"), at(10, "open"),
    ...heard(20, "error busy"), at(30, "closed"), at(40, "stop")], shows: { state: "Paused", detail: BUSY }, effect: "haltAnyway" },
  { name: "turned away, then let in", events: [at(0, "connecting"), at(10, "open"), ...heard(20, "error busy"), at(30, "closed"),
    at(5000, "connecting"), at(5010, "open"), ...heard(5020, "seat free", "car rover_halt start")],
    shows: { state: "Stopped", detail: "", seat: FREE } },
  { name: "turned away, then no car at all: no connection said, not too many pages", events: [at(0, "connecting"), at(10, "open"),
    ...heard(20, "error busy"), at(30, "closed"), at(5000, "connecting"), at(5050, "closed"), at(5700, "tick")],
    shows: { state: "Not confirmed", detail: `No connection to the car; trying again. ${STOPS}`, disabled: ALL,
      stopHint: "Stop works again once the page reaches the car." }, effect: "retry" },
  { name: "only this page watching", events: [...READY, ...heard(30, "watching 1")], shows: { watching: "Only you are watching." } },
  { name: "three pages watching", events: [...READY, ...heard(30, "watching 1", "watching 3")],
    shows: { watching: "3 pages are watching, yours among them." } },
  { name: "the link gone: no count", events: [...READY, ...heard(30, "watching 3"), at(40, "closed")], shows: { watching: "" } },
  { name: "the halt fails", events: [...DRIVING, at(400, "release", "mouse"), ...heard(450, "error rover_halt failed")],
    shows: { state: "Not confirmed", detail: `Stopping did not work yet; the car keeps trying. ${STOPS}`,
      notice: "Stopping did not work yet; the car keeps trying." } },
  { name: "a motion hung", events: [...DRIVING, ...heard(400, "error rover_ahead hung")],
    shows: { state: "Stopping…", notice: "Ahead got stuck and was ended; stopping the car." } },
  { name: "a program's words", events: [...DRIVING, ...heard(400, "driver rover_ahead: can't open value", "car rover_halt failed")],
    shows: { state: "Stopped", notice: "The car said: can't open value" } },
  { name: "refused, the seat taken", events: [...WATCHING, ...heard(300, "refused seat-taken")],
    shows: { notice: "Someone else is driving: only Stop works for you now." } },
  { name: "a link's key not taken: said until the next press", events: [...READY, at(30, "told", LINK_EMPTY)],
    shows: { state: "Stopped", notice: LINK_EMPTY } },
  { name: "... the next press clears it", events: [...READY, at(30, "told", LINK_EMPTY), at(100, "press", "mouse", "rover_ahead")],
    shows: { notice: "" } },
  { name: "the window loses the focus while Ahead is held: let go", events: [...DRIVING, at(400, "away")],
    shows: { state: "Stopping…", pressed: null }, sent: ["rover_ahead", "rover_halt"] },
  { name: "two fingers: the older lifted, the newer drives on", events: [...READY, at(100, "press", 1, "rover_ahead"),
    at(200, "press", 2, "rover_portside"), at(300, "release", 1)], shows: { pressed: "rover_portside" }, sent: ["rover_ahead", "rover_portside"] },
  { name: "the camera live", events: [at(0, "camera", "live"), at(100, "frame"), at(300, "frame"), at(500, "frame")], look: 700,
    shows: { camera: { live: true, old: "", none: "", label: "What the car's camera sees, live", leaf: "" } } },
  { name: "the camera's frames stop: an old picture says so, no name over it", events: [at(0, "camera", "live"), at(10, "leaf", "Ginkgo Biloba"),
    at(100, "frame"), at(300, "frame"), at(500, "frame")], look: 1400,
    shows: { camera: { live: true, old: "Old picture: no new frame for 0.9 s", none: "", label: "The car's camera: its last picture, no longer live", leaf: "" } } },
  { name: "a stream's first two frames together: no old mark before the camera's pace is known", events: [at(0, "camera", "live"),
    at(10, "leaf", "Ginkgo Biloba"), at(100, "frame"), at(101, "frame")], look: 300,
    shows: { camera: { live: true, old: "", none: "", label: "What the car's camera sees, live", leaf: "Ginkgo Biloba" } } },
  { name: "frames that came together after a busy moment: the next ordinary interval is not old", events: [at(0, "camera", "live"),
    at(10, "leaf", "Ginkgo Biloba"), at(100, "frame"), at(300, "frame"), at(500, "frame"), at(700, "frame"), at(701, "frame"),
    at(702, "frame")], look: 1000,
    shows: { camera: { live: true, old: "", none: "", label: "What the car's camera sees, live", leaf: "Ginkgo Biloba" } } },
  { name: "... but frames that then stop are old after two of its intervals", events: [at(0, "camera", "live"),
    at(10, "leaf", "Ginkgo Biloba"), at(100, "frame"), at(300, "frame"), at(500, "frame"), at(700, "frame"), at(701, "frame"),
    at(702, "frame")], look: 1200,
    shows: { camera: { live: true, old: "Old picture: no new frame for 0.5 s", none: "", label: "The car's camera: its last picture, no longer live", leaf: "" } } },
  { name: "the leaf's name changes with the next frame, not before", events: [at(0, "camera", "live"), at(10, "leaf", "Ginkgo Biloba"),
    at(100, "frame"), at(300, "frame"), at(350, "leaf", "Toona Sinensis")], look: 400,
    shows: { camera: { live: true, old: "", none: "", label: "What the car's camera sees, live", leaf: "Ginkgo Biloba" } } },
  { name: "... and with it", events: [at(0, "camera", "live"), at(10, "leaf", "Ginkgo Biloba"), at(100, "frame"), at(300, "frame"),
    at(350, "leaf", "Toona Sinensis"), at(500, "frame")], shows: { camera: { live: true, old: "", none: "",
    label: "What the car's camera sees, live", leaf: "Toona Sinensis" } } },
  { name: "the camera's link down: connecting, no name", events: [at(0, "camera", "live"), at(10, "leaf", "Ginkgo Biloba"), at(100, "frame"),
    at(300, "camera", "off", "Connecting to the camera…")],
    shows: { camera: { live: false, old: "", none: "Connecting to the camera…", label: "What the car's camera sees, live", leaf: "" } } },
];

for (const { name, events, look, shows, sent = undefined, effect, once, none } of SEQUENCES) {
  test(name, () => {
    const s = initial(0);
    const lines = [];
    const effects = [];
    // The page's own tick every 100 ms between the events, as its
    // interval has it, except after a "freeze" (its script stood still).
    let last = 0, frozen = false;
    const timeline = [];
    for (const e of events) {
      for (let t = last + 100; !frozen && t < e[0]; t += 100) timeline.push(at(t, "tick"));
      frozen = e[1] === "freeze";
      last = e[0];
      if (!frozen) timeline.push(e);
    }
    for (const e of timeline) {
      for (const out of update(s, event(e))) {
        if (out.send) lines.push(out.send);
        effects.push(...Object.keys(out));
      }
    }
    const v = view(s, look ?? events[events.length - 1][0]);
    const seen = { ...v, disabled: Object.keys(v.enabled).filter((c) => !v.enabled[c]) };
    for (const [k, want] of Object.entries(shows)) {
      assert.deepEqual(k === "disabled" ? [...seen[k]].sort() : seen[k], k === "disabled" ? [...want].sort() : want, k);
    }
    if (sent) assert.deepEqual(lines, sent, "sent");
    if (effect) assert.ok(effects.includes(effect), `${effect} among ${effects}`);
    if (once) assert.equal(effects.filter((x) => x === once).length, 1, `${once} once among ${effects}`);
    if (none) assert.ok(!effects.includes(none), `${none} among ${effects}`);
  });
}

test("the table is the size the report gives", () => {
  console.log(`${SEQUENCES.length} sequences`);
  assert.ok(SEQUENCES.length >= 40);
});
