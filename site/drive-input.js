// SPDX-License-Identifier: MIT
// The ways a person drives: the pad's buttons, by pointer (a mouse's main
// button, a finger, a pen), and the keyboard.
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
}
