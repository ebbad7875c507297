// SPDX-License-Identifier: MIT
// What the page shows beside driving: the camera's live view, the leaf
// the recognizer sees, and on the PC rig its car monitor.
import { CAMERA } from "./drive-words.js";

const $ = (id) => document.getElementById(id);

// The camera's live view: its MJPEG stream, on a connection of its own
// that nothing of driving waits on, each frame drawn the moment its last
// byte is in. (An <img> of the stream shows a frame only once the next
// one's headers have come, a frame's interval late.) /camera/state says
// whether there is a camera: "No camera" only when the board says there is
// none ("online": false, or no camera service behind lighttpd). While this
// page's own connection to it is still coming (at load, back to the tab,
// back online), the view says it is connecting. A hidden page closes the
// stream: the board encodes for nobody. What the view says is the page's
// state's: report() tells it each change and each frame drawn.
const live = $("view-live");
let report = () => {};
// Far more than a frame: a stream that sends this much without one is not one.
const MOST = 4 * 1024 * 1024;
let showing = null; // the open stream's AbortController

function view(on, why = "") {
  if (on !== !!showing || !on) report({ type: "camera", status: on ? "live" : "off", why });
  if (on === !!showing) return;
  if (on) {
    const mine = new AbortController();
    showing = mine;
    // A stream that ends by itself is this page's connection, until
    // /camera/state says otherwise.
    stream(mine.signal).catch(() => {}).finally(() => { if (showing === mine) view(false, CAMERA.connecting); });
  } else {
    showing.abort();
    showing = null;
  }
}

const find = (bytes, what, from = 0) => {
  outer: for (let i = from; i <= bytes.length - what.length; i++) {
    for (let j = 0; j < what.length; j++) if (bytes[i + j] !== what[j]) continue outer;
    return i;
  }
  return -1;
};

// Reads the stream's parts by their Content-Length; only the newest frame
// is drawn when frames come faster than they decode.
async function stream(signal) {
  const r = await fetch("/camera/stream?" + Date.now(), { cache: "no-store", signal });
  if (!r.ok || !r.body) throw new Error(`the stream: ${r.status}`);
  const reader = r.body.getReader();
  const END = new TextEncoder().encode("\r\n\r\n");
  const boundary = new TextEncoder().encode("\r\n--" + ((r.headers.get("Content-Type") || "").split("boundary=")[1] || "").trim());
  let bytes = new Uint8Array(0), drawing = false, newest = null;
  const draw = async () => {
    drawing = true;
    while (newest) {
      const jpeg = newest;
      newest = null;
      try {
        const frame = await createImageBitmap(new Blob([jpeg], { type: "image/jpeg" }));
        if (live.width !== frame.width) live.width = frame.width;
        if (live.height !== frame.height) live.height = frame.height;
        live.getContext("2d").drawImage(frame, 0, 0);
        frame.close();
        live.dataset.frames = String(Number(live.dataset.frames || 0) + 1);
        report({ type: "frame" });
      } catch { /* a frame that does not decode: the next one will */ }
    }
    drawing = false;
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) throw new Error("the stream ended");
    const more = new Uint8Array(bytes.length + value.length);
    more.set(bytes);
    more.set(value, bytes.length);
    bytes = more;
    for (;;) {
      const head = find(bytes, END);
      if (head < 0) break;
      const headers = new TextDecoder().decode(bytes.subarray(0, head));
      let length = Number((headers.match(/content-length:\s*(\d+)/i) || [])[1]);
      if (!length) {
        // A part without its length ends at the next boundary.
        const next = find(bytes, boundary, head + 4);
        if (next < 0) break;
        length = next - head - 4;
      }
      if (bytes.length < head + 4 + length) break;
      newest = bytes.slice(head + 4, head + 4 + length);
      bytes = bytes.slice(head + 4 + length);
      if (!drawing) draw();
    }
    if (bytes.length > MOST) throw new Error("no frame in the stream");
  }
}

let next = null;
async function look() {
  clearTimeout(next);
  if (document.visibilityState === "visible") {
    try {
      const r = await fetch("/camera/state", { cache: "no-store", signal: AbortSignal.timeout(2000) });
      // The board answered: its camera is offline, or its camera service
      // is not there (lighttpd's 5xx for it).
      if (r.status === 403) view(false, CAMERA.noKey);
      else if (r.ok && (await r.json()).result.source.online === true) view(true);
      else view(false, CAMERA.none);
    } catch {
      // No answer is this page's connection, not the camera: the picture
      // stays as it is until the stream itself ends.
      if (!showing) view(false, CAMERA.connecting);
    }
  }
  next = setTimeout(look, 1000);
}


// The live leaf result, from the leaf page itself: its name once, over the
// view (on a phone the photo beside is below the pad), changed with the
// next frame drawn after it. The leaf page's own words for no leaf are its
// own; ours are these.
const NO_LEAF = "No leaf seen: hold one in front of the camera.";

async function leaf() {
  try {
    const page = new DOMParser().parseFromString(await (await fetch("/cgi-bin/specimen_page")).text(), "text/html");
    const img = page.getElementById("imgframe");
    const src = img ? new URL(img.getAttribute("src"), new URL("/cgi-bin/specimen_page", location.href)).pathname : "";
    if (src && $("leaf-photo").getAttribute("src") !== src) $("leaf-photo").src = src;
    const alt = /\/0\.jpg$/.test(src) ? "No leaf seen" : `A photo of the leaf seen: ${page.querySelector("h3")?.textContent.trim() || ""}`;
    if ($("leaf-photo").alt !== alt) $("leaf-photo").alt = alt;
    const name = /\/0\.jpg$/.test(src) ? NO_LEAF : page.querySelector("h3")?.textContent.trim() || "";
    if (name !== seen) report({ type: "leaf", name });
    seen = name;
  } catch { /* the next look will do */ }
  setTimeout(leaf, LEAF_EVERY);
}
// As often as the camera's frames come (5 a second): shown with the next
// frame after it is known, the name never comes before its picture, and
// trails it by a look at most.
const LEAF_EVERY = 200;
let seen = null;

// The car monitor exists on the PC rig only: show it beside when it is there.
function monitor() {
  fetch("/monitor.html", { method: "HEAD" }).then((r) => {
    if (!r.ok) return;
    const frame = document.createElement("iframe");
    frame.id = "monitor";
    frame.title = "Car monitor";
    frame.src = "/monitor.html";
    $("side").append(frame);
  }).catch(() => {});
}

export function startView(tell) {
  report = tell;
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") view(false, CAMERA.connecting);
    else look();
  });
  addEventListener("online", look);
  addEventListener("drive-key", look);
  view(false, CAMERA.connecting);
  look();
  leaf();
  monitor();
}
