// SPDX-License-Identifier: MIT
// What the drive page says, in one place.

export const MOVING = {
  rover_ahead: "ahead", rover_astern: "back", rover_portside: "turning left", rover_starboard: "turning right",
  rover_sunwise: "spinning right", rover_widdershins: "spinning left",
};

export const NAMES = {
  rover_ahead: "Ahead", rover_astern: "Back", rover_portside: "Left", rover_starboard: "Right",
  rover_sunwise: "Spin right", rover_widdershins: "Spin left", rover_halt: "Stop",
};

// Why the car stopped, one sentence for each cause this page can tell
// apart. The pilot's `silence` is told apart by what this page saw of it:
// its own script stalled, its connection lost, or neither (someone else's).
export const FAULTS = {
  viewer: "Stopped by another viewer: press again to drive.",
  lost: "The connection to the car was lost; the car stopped by itself.",
  restarted: "The car's control program restarted; the car was stopped.",
  quiet: "This page went quiet, so the car stopped.",
};

export const WHY = {
  silence: "The page driving it went quiet, so the car stopped by itself.",
  closed: "The page driving it went away, so the car stopped.",
  "bad-input": "A page sent something the car could not read, so it stopped.",
  stop: "The car's control program is shutting down; the car was stopped.",
  viewer: "Stopped by another viewer.",
  asked: "The person driving let go.",
};

export const ERRORS = {
  "unknown-word": "This page sent a word the car does not know; the car stopped.",
  "line-too-long": "This page sent too long a line; the car stopped.",
  "control-byte": "This page sent something unreadable; the car stopped.",
  flood: "This page sent too much at once; the car stopped.",
};

export const SEAT = {
  yours: "The car is yours to drive.",
  taken: "Someone else has the car. You can watch, and Stop works for everyone.",
  free: "Nobody has the car: hold a button to drive.",
  lost: "Your page went quiet, so the car is no longer yours; hold a button to drive again.",
  // A press still down from before the seat came free was not taken.
  again: "Nobody has the car now: let go and press again to drive.",
};

// What Stop can do now, said beside it.
export const STOP_HINT = {
  ready: "Stop stops the car whoever is driving.",
  watching: "Stop stops the car whoever is driving.",
  unsure: "Stop still asks the car to stop.",
  paused: "Stop still reaches the car while watching is paused.",
  noLink: "Stop works again once the page reaches the car.",
  noKey: "Stop works once this browser has the drive key.",
};

// How many pages have the car open, from the pilot's own count.
export const WATCHING = {
  alone: "Only you are watching.",
  many: (n) => `${n} pages are watching, yours among them.`,
};

// The camera's view: what it says while there is no picture, and when the
// picture stops being live.
export const CAMERA = {
  connecting: "Connecting to the camera…",
  none: "No camera",
  noKey: "No picture without the drive key",
  old: (s) => `Old picture: no new frame for ${s} s`,
  label: {
    live: "What the car's camera sees, live",
    waiting: "The car's camera: waiting for its first picture",
    old: "The car's camera: its last picture, no longer live",
  },
};

export const NOT_CONFIRMED = "Not confirmed";
export const STOPS_ITSELF = "The car should stop by itself within half a second.";
export const STOPPED_ITSELF = "The car will have stopped by itself by now.";
// Not confirmed, the car stopped when this page last heard it.
export const WAS_STOPPED = "The car was stopped when this page last heard from it.";
// The pilot turned this page away: too many are open.
export const PAUSED = "Paused";
export const BUSY = "This car has too many pages open; watching is paused.";
export const STOPPING = "Stopping…";
export const CONNECTING = "Connecting…";
export const NOT_CONNECTED = "Not connected";

// The drive key, as the key box and a link's key are answered.
export const KEY = {
  needed: "This browser needs the drive key.",
  none: "The car has no drive key yet: its owner makes one on the board with sudo leaf-rover-key --new.",
  forgotten: "This browser no longer holds the car's drive key.",
  wrong: "That is not this car's key.",
  renewed: "The car's drive key was renewed: scan the new code or type the new key.",
  linkWrong: "This link's key is not the car's drive key (it may have been renewed).",
  noAnswer: "The car did not answer; try again.",
  noKeyYet: "The car has no drive key yet.",
  // A link whose #key= cannot be a key: said, and nothing is sent.
  linkEmpty: "This link's key is empty: nothing was changed.",
  linkLong: "This link's key is far too long to be a drive key: nothing was changed.",
  linkEscape: "This link's key is garbled (a broken % escape): nothing was changed.",
  linkTwice: "This link holds a key more than once: nothing was changed.",
  linkMore: "This link holds more than the drive key: nothing was changed.",
  linkAgain: "This page has sent a link's key already: open the new link in a new tab to send its key.",
};
