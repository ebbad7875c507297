// SPDX-License-Identifier: MIT
// One drive through a board's lighttpd: the WebSocket refused without the
// drive key's cookie, and to a foreign page even with it; the board's own
// page, holding the cookie, drives, goes silent, and the dead-man stops
// the car. Prints one JSON line of what it saw.
// usage: node drive_once.mjs HOST:PORT KEY
import { connect, logIn, opens } from "../web/client.mjs";

const [base, key] = process.argv.slice(2);
const seen = {};
const status = (options) => opens(base, options);

try {
  seen.nocookie = await status({});
  const cookie = await logIn(base, key);
  seen.foreign = await status({ cookie, origin: "http://elsewhere.example" });
  const c = await connect(base, { cookie });
  seen.own = 101;
  await c.wait(/^seat free$/, 5000);
  c.send("rover_ahead\n");
  seen.moved = (await c.wait(/^car rover_ahead asked$/, 10000)).at - c.lastSent;
  seen.halted = (await c.wait(/^car rover_halt silence$/, 10000)).at - c.lastSent;
  c.ws.close();
} catch (e) {
  seen.error = e.message;
}
console.log(JSON.stringify(seen));
process.exit(0);
