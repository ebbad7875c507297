// SPDX-License-Identifier: MIT
// The drive key. /drive opens only to a browser holding the cookie that
// the board's drive key gets; GET /drive says whether this one does (204)
// or not (403; Drive-Key: renewed for a cookie of a key since renewed),
// before any connection is tried. A refusal is never retried by itself:
// the person gives the key, in the box, or by a link holding #key=KEY, as
// the board's QR code does. The board takes the right key at any time,
// however many wrong ones came before it.
import { KEY } from "./drive-words.js";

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
// A link's key is sent once a load at most, and never by a browser whose
// cookie is good: a page elsewhere that opened this one and changes its
// fragment again and again sends nothing more.
let linkSent = false;

function put(id, text) {
  if ($(id).textContent !== text) $(id).textContent = text;
}

// answer(why, said): what keeps this browser from driving ("" once the
// cookie is good) and what the key box says, as the page's state hears it.
export function startKey({ connect, disconnect, answer, tell }) {
  const give = $("key-give");

  function asked(why, said) {
    $("key").hidden = false;
    $("forget-line").hidden = true;
    put("key-said", said || "");
    answer(why, said || "");
  }

  // A refused key's answer, in the box. A wrong key is wrong whether the
  // board answered at once (403) or, after many, with a wait for wrong
  // keys only (429): the right key may be given again straight away.
  function refused(r, wrong) {
    give.disabled = false;
    put("key-said", r.status === 503 ? KEY.noKeyYet : wrong);
  }

  const post = (key) => fetch("/drive", { method: "POST", body: new URLSearchParams({ key }) });
  const holds = async () => (await fetch("/drive", { cache: "no-store" })).status === 204;

  // The link's key: sent only by a browser without a good cookie (one
  // with it drives as it is), and once a load.
  async function fromLinkKey(given) {
    let good = false;
    try {
      good = await holds();
    } catch { /* no answer: as without a cookie */ }
    if (good) {
      await start();
      return given.bad && tell(given.bad);
    }
    if (given.bad) return asked(KEY.needed, given.bad);
    if (linkSent) return asked(KEY.needed, KEY.linkAgain);
    linkSent = true;
    let r;
    try {
      r = await post(given.key);
    } catch {
      return asked(KEY.needed, KEY.noAnswer);
    }
    if (r.status === 204) return start();
    asked(KEY.needed);
    refused(r, KEY.linkWrong);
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
      setTimeout(start, 1000);
      return answer("");
    }
    if (r.status === 204) {
      answer("");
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
    if (r.status === 403 && r.headers.get("Drive-Key") === "renewed") return asked(KEY.renewed, $("key-said").textContent);
    if (r.status === 403) return asked(KEY.needed, $("key-said").textContent);
    // Anything else is no answer from the car.
    setTimeout(start, 1000);
    answer("");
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

  // A link opened while the page is open (the same page, a new fragment):
  // its key read and wiped as at the load, and sent under the same rule.
  addEventListener("hashchange", () => {
    link = fromLink();
    if (link) start();
  });

  // Until GET /drive answers, the box (shown for a page without script) waits.
  $("key").hidden = true;
  start();
  return start;
}
