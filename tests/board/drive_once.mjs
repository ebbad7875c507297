// One drive through a board's lighttpd: a foreign page is refused, the
// board's own drives, goes silent, and the dead-man stops the car. Prints
// one JSON line of what it saw.
// usage: node drive_once.mjs HOST:PORT
import { connect } from "../web/client.mjs";

const base = process.argv[2];
const seen = {};
try {
  (await connect(base, { origin: "http://elsewhere.example" })).ws.close();
  seen.foreign = 101;
} catch (e) {
  seen.foreign = e.status;
}
try {
  const c = await connect(base);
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
