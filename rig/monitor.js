// SPDX-License-Identifier: MIT
// The car monitor: what the stand-in motor driver was last told, read
// from its files four times a second.
"use strict";
const DIRECTIONS = { "0x00": "forward", "0xFF": "backward", "0xcc": "spin clockwise", "0x33": "spin counterclockwise" };
const ARROWS = {
  forward: "M0 -60 L30 -10 L10 -10 L10 50 L-10 50 L-10 -10 L-30 -10 Z",
  backward: "M0 60 L30 10 L10 10 L10 -50 L-10 -50 L-10 10 L-30 10 Z",
  "spin clockwise": "M-40 0 A40 40 0 1 1 0 40 L0 55 L-22 30 L0 8 L0 25 A25 25 0 1 0 -25 0 Z",
  "spin counterclockwise": "M40 0 A40 40 0 1 0 0 40 L0 55 L22 30 L0 8 L0 25 A25 25 0 1 1 25 0 Z",
  // An octagon, as on a stop sign.
  stopped: "M-17 -40 L17 -40 L40 -17 L40 17 L17 40 L-17 40 L-40 17 L-40 -17 Z",
};
// The driver's values end at their first zero byte.
function text(buffer) {
  const bytes = new Uint8Array(buffer);
  const end = bytes.indexOf(0);
  return new TextDecoder("latin1").decode(end < 0 ? bytes : bytes.subarray(0, end));
}
async function read(name) {
  const r = await fetch("/driver/" + name, { cache: "no-store" });
  if (!r.ok) throw new Error(name + ": " + r.status);
  return text(await r.arrayBuffer());
}
function show(state) {
  const speed = ch => parseInt(state["pwm" + ch + "_speed"], 10) || 0;
  // With every channel at zero the car stands still, whatever its direction.
  const still = [1, 2, 3, 4].every(ch => speed(ch) === 0);
  const direction = still ? "stopped" : DIRECTIONS[state.value] || "unknown";
  document.getElementById("direction").textContent = direction;
  document.getElementById("code").textContent = JSON.stringify(state.value);
  document.getElementById("arrow-path").setAttribute("d", ARROWS[direction] || "");
  document.getElementById("arrow-path").setAttribute("fill", still ? "#a33" : "#1d3b1d");
  const left = speed(2), right = speed(4);
  const slow = left < right ? "left" : right < left ? "right" : "none";
  document.getElementById("slow").textContent = slow;
  document.getElementById("left-side").classList.toggle("slow", slow === "left");
  document.getElementById("right-side").classList.toggle("slow", slow === "right");
  const top = Math.max(1, ...[1, 2, 3, 4].map(speed));
  for (const ch of [1, 2, 3, 4]) {
    document.getElementById("ch" + ch).textContent = "ch " + ch + ": " + state["pwm" + ch + "_speed"];
    const bar = document.querySelector("#w" + ch + " .bar");
    const h = Math.round(70 * speed(ch) / top);
    bar.setAttribute("y", (ch % 2 ? 245 : 125) - h);
    bar.setAttribute("height", h);
  }
}
async function poll() {
  try {
    const names = ["value", "pwm1_speed", "pwm2_speed", "pwm3_speed", "pwm4_speed"];
    const values = await Promise.all(names.map(read));
    show(Object.fromEntries(names.map((n, i) => [n, values[i]])));
    document.getElementById("stale").textContent = "";
  } catch (e) {
    document.getElementById("stale").textContent = "driver not readable: " + e.message;
  }
  setTimeout(poll, 250);
}
poll();
