// SPDX-License-Identifier: MIT
// The drive key. /drive opens only to a browser holding the cookie that
// the board's drive key gets; GET /drive says whether this one does (204)
// or not (403), before any connection is tried. A refusal is never retried
// by itself: the person gives the key (in the box, or by a link holding
// #key=KEY, as the board's QR code does), or waits.
import { KEY } from "./drive-words.js";

// why: what keeps this browser from driving, as the state's reason ("" once
// the cookie is good).
export const keyState = { why: "" };

const $ = (id) => document.getElementById(id);
const LONGEST = 64; // the key box's own maxlength

// The link's key, read and wiped from the address bar and the history
// before anything else happens. null: no key in the fragment (any other
// fragment is not ours and stays); { key } or { bad: why }.
function fromLink() {
  const fields = location.hash.replace(/^#/, "").split("&");
  const keys = fields.filter((f) => f === "key" || f.startsWith("key="));
  if (!keys.length) return null;
  history.replaceState(history.state, "", location.pathname + location.search);
  if (keys.length > 1) return { bad: KEY.linkTwice };
  if (fields.length > 1) return { bad: KEY.linkMore };
  const raw = keys[0].slice(4);
  if (!raw) return { bad: KEY.linkEmpty };
  if (raw.length > 3 * LONGEST) return { bad: KEY.linkLong };
  let key;
  try {
    key = decodeURIComponent(raw.replace(/\+/g, " "));
  } catch {
    return { bad: KEY.linkEscape };
  }
  if (!key.trim()) return { bad: KEY.linkEmpty };
  if (key.length > LONGEST) return { bad: KEY.linkLong };
  return { key };
}

let link = fromLink();

// A wait that counts down and clears itself: text(s) while s > 0, then done().
let waiting = null;
function countdown(seconds, text, done) {
  clearInterval(waiting);
  const until = performance.now() + seconds * 1000;
  const tick = () => {
    const left = Math.ceil((until - performance.now()) / 1000);
    if (left > 0) return put("key-said", text(left));
    clearInterval(waiting);
    waiting = null;
    done();
  };
  tick();
  if (seconds > 0) waiting = setInterval(tick, 250);
}

function put(id, text) {
  if ($(id).textContent !== text) $(id).textContent = text;
}

export function startKey({ connect, disconnect, render, tell }) {
  const give = $("key-give");

  function asked(why, said) {
    keyState.why = why;
    $("key").hidden = false;
    $("forget-line").hidden = true;
    put("key-said", said || "");
    render();
  }

  // A refused key's answer, in the box: the wait, if any, counts down.
  function refused(r, wrong) {
    const wait = Number(r.headers.get("Retry-After")) || 0;
    if (r.status === 429) {
      give.disabled = true;
      return countdown(wait, KEY.tooMany, () => { give.disabled = false; put("key-said", ""); });
    }
    if (r.status === 503) return put("key-said", KEY.noKeyYet);
    give.disabled = wait > 0;
    countdown(wait, (s) => `${wrong} ${KEY.wait(s)}`, () => { give.disabled = false; put("key-said", wrong); });
  }

  const post = (key) => fetch("/drive", { method: "POST", body: new URLSearchParams({ key }) });
  const holds = async () => (await fetch("/drive", { cache: "no-store" })).status === 204;

  // The link's key: taken only if it is right; a browser holding a good
  // cookie keeps it otherwise.
  async function fromLinkKey(given) {
    let r;
    try {
      r = given.bad ? null : await post(given.key);
    } catch {
      r = undefined;
    }
    if (r && r.status === 204) return start();
    let good = false;
    try {
      good = await holds();
    } catch { /* no answer: as without a cookie */ }
    const why = given.bad || (r === undefined ? KEY.noAnswer : KEY.linkWrong);
    if (good) {
      await start();
      return tell(given.bad || r === undefined ? why : KEY.linkKept);
    }
    asked(KEY.needed, why);
    if (r && r.status !== 204) refused(r, KEY.linkWrong);
  }

  async function start() {
    if (link) {
      const given = link;
      link = null;
      return fromLinkKey(given);
    }
    let r;
    try {
      r = await fetch("/drive", { cache: "no-store" });
    } catch {
      keyState.why = "";
      setTimeout(start, 1000);
      return render();
    }
    if (r.status === 204) {
      keyState.why = "";
      $("key").hidden = true;
      $("forget-line").hidden = false;
      // The camera's view, refused without the key, can look again now.
      dispatchEvent(new Event("drive-key"));
      return connect();
    }
    if (r.status === 503) {
      // The board itself has no key: nothing to type; look again now and then.
      asked(KEY.none);
      $("key").hidden = true;
      return setTimeout(start, 10000);
    }
    if (r.status === 403) return asked(KEY.needed, $("key-said").textContent);
    // Anything else is no answer from the car.
    keyState.why = "";
    setTimeout(start, 1000);
    render();
  }

  $("key-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    give.disabled = true;
    let r;
    try {
      r = await post($("key-input").value);
    } catch {
      give.disabled = false;
      return put("key-said", KEY.noAnswer);
    }
    if (r.status === 204) {
      $("key-input").value = "";
      give.disabled = false;
      put("key-said", "");
      return start();
    }
    refused(r, KEY.wrong);
  });

  $("forget").addEventListener("click", async (e) => {
    e.preventDefault();
    await fetch("/drive", { method: "DELETE" }).catch(() => {});
    disconnect();
    asked(KEY.forgotten);
  });

  // A link opened while the page is open (the same page, a new fragment).
  addEventListener("hashchange", () => {
    link = fromLink();
    if (link) start();
  });

  // Until GET /drive answers, the box (shown for a page without script) waits.
  $("key").hidden = true;
  start();
  return start;
}
