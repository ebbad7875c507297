// SPDX-License-Identifier: MIT
// The ways a person drives: the pad's buttons, by pointer (a mouse's main
// button, a finger, a pen), the keyboard, and a gamepad.
const KEYS = {
  w: "rover_ahead", arrowup: "rover_ahead", s: "rover_astern", arrowdown: "rover_astern",
  a: "rover_portside", arrowleft: "rover_portside", d: "rover_starboard", arrowright: "rover_starboard",
  q: "rover_widdershins", e: "rover_sunwise",
};

// Typing into a field of the page drives nothing.
const typing = (e) => e.target instanceof Element && e.target.matches("input, textarea, select, [contenteditable]");

// hold(by, command) and unhold(by) for what is pressed and let go, by a
// pointer's id or a key's name; stop() for Stop and the space bar.
export function listen(buttons, { hold, unhold, stop }) {
  for (const b of buttons) {
    const command = b.dataset.command;
    b.addEventListener("pointerdown", (e) => {
      // Only the main button of a mouse drives; the others do nothing here.
      if (e.pointerType === "mouse" && e.button !== 0) return;
      e.preventDefault();
      if (command === "rover_halt") return stop();
      b.setPointerCapture(e.pointerId);
      hold(e.pointerId, command);
    });
    for (const end of ["pointerup", "pointercancel", "lostpointercapture"]) b.addEventListener(end, (e) => unhold(e.pointerId));
    // A finger on the pad is a press, never a gesture: saying so at once
    // lets Chromium run this page's other work (the car's answer among it)
    // without first waiting to see whether the touch becomes a scroll.
    b.addEventListener("touchstart", (e) => e.preventDefault(), { passive: false });
    b.addEventListener("contextmenu", (e) => e.preventDefault());
    // Enter on a focused button holds it; its own click is not used.
    b.addEventListener("click", (e) => e.preventDefault());
  }

  // The space bar stops, whatever has the focus: a stop key never drives.
  function keyOf(e) {
    const key = e.key.toLowerCase();
    if (key === " ") return { by: "key " + key, command: "rover_halt" };
    const onButton = buttons.includes(document.activeElement) ? document.activeElement : null;
    if (key === "enter" && onButton) return { by: "key " + key, command: onButton.dataset.command };
    return KEYS[key] ? { by: "key " + key, command: KEYS[key] } : null;
  }

  addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || typing(e)) return;
    const k = keyOf(e);
    if (!k) return;
    e.preventDefault();
    if (e.repeat) return;
    if (k.command === "rover_halt") stop();
    else hold(k.by, k.command);
  });
  // A key lets go of what it held wherever the focus went meanwhile.
  addEventListener("keyup", (e) => {
    if (typing(e)) return;
    if (keyOf(e)) e.preventDefault();
    unhold("key " + e.key.toLowerCase());
  });
  gamepads({ hold, unhold, stop });
}

// A standard gamepad: the d-pad or the left stick moves, the shoulder
// buttons spin, any face button stops. It is read every PAD_EVERY ms while
// one is connected, and not at all when none is; the motion it shows is a
// held button (let go, or the pad gone, and the car stops).
const PAD_EVERY = 20;
const TILT = 0.5; // a stick this far from the middle points
const FACE = [0, 1, 2, 3];
const PAD_BUTTONS = { 12: "rover_ahead", 13: "rover_astern", 14: "rover_portside", 15: "rover_starboard",
  4: "rover_widdershins", 5: "rover_sunwise" };

// What a pad asks for now: "rover_halt", a motion, or null.
export function padCommand(pad) {
  const on = (i) => pad.buttons[i] && pad.buttons[i].pressed;
  if (FACE.some(on)) return "rover_halt";
  for (const [i, command] of Object.entries(PAD_BUTTONS)) if (on(i)) return command;
  const [x = 0, y = 0] = pad.axes;
  if (Math.max(Math.abs(x), Math.abs(y)) < TILT) return null;
  if (Math.abs(y) >= Math.abs(x)) return y < 0 ? "rover_ahead" : "rover_astern";
  return x < 0 ? "rover_portside" : "rover_starboard";
}

function gamepads({ hold, unhold, stop }) {
  if (!navigator.getGamepads) return;
  const asked = new Map(); // pad index: what it asked last
  // A motion still pushed when a pad stopped: it drives again only once let
  // go and pushed anew, as a key held through the space bar.
  const stopped = new Map();
  let timer = null;
  const by = (index) => "pad " + index;
  function poll() {
    const pads = [...navigator.getGamepads()].filter((p) => p && p.connected);
    for (const index of asked.keys()) {
      if (!pads.some((p) => p.index === index)) { unhold(by(index)); asked.delete(index); }
    }
    for (const pad of pads) {
      const now = padCommand(pad);
      const was = asked.get(pad.index) ?? null;
      if (now === was) continue;
      asked.set(pad.index, now);
      if (now === "rover_halt") {
        // As the space bar: the stop alone, a motion still pushed stays down.
        stopped.set(pad.index, was);
        stop();
      } else if (now === null) {
        stopped.delete(pad.index);
        unhold(by(pad.index));
      } else if (stopped.get(pad.index) !== now) {
        stopped.delete(pad.index);
        hold(by(pad.index), now);
      }
    }
    if (!pads.length) { clearInterval(timer); timer = null; }
  }
  addEventListener("gamepadconnected", () => { if (!timer) timer = setInterval(poll, PAD_EVERY); poll(); });
  addEventListener("gamepaddisconnected", (e) => {
    unhold(by(e.gamepad.index));
    asked.delete(e.gamepad.index);
    poll();
  });
}
