// The fake relay as a child process for the C++ tests.
// Usage: node fake_relay_cli.mjs [WEB_DIST]; prints "PORT <n>", then answers one line per
// command read from standard input:
//   mode <m>           the fault the next box connection plays (see fake_relay.mjs)  -> "OK"
//   boxes              box connections so far, how many were verified, how many ready -> "BOXES <n> <v> <r>"
//   pings              pings of the current box                                 -> "PINGS <n>"
//   open               a command-driven client of the current box               -> "CLIENT <hex id>" | "OFFLINE"
//   send <id> <hex>    bytes from that client to the box                        -> "OK"
//   next <id>          what the box sent it next                                -> "BIN <hex>" | "CLOSED <code>" | "NONE"
//   close <id>         the client leaves                                        -> "OK"
//   box-text <json>    a text to the current box                                -> "OK"
//   box-bin <hex>      a binary message to the current box                      -> "OK"
//   text               the box's next text (not ping)                           -> "TEXT <json>" | "NONE"
//   drop               the current box's connection is cut off                  -> "OK"
//   stop-reading       the relay stops reading what the current box sends       -> "OK"
//   start-reading      the relay reads what the current box sends again         -> "OK"
//   log-has <hex>      whether the forwarded bytes hold these                   -> "YES" | "NO"
// Ends when its standard input closes.
import { createInterface } from "node:readline";
import { startFakeRelay } from "./fake_relay.mjs";

const relay = await startFakeRelay({ dist: process.argv[2] });
console.log(`PORT ${relay.port}`);
const lines = createInterface({ input: process.stdin });
let chain = Promise.resolve();
lines.on("line", (line) => {
  const [command, a = "", b = ""] = line.trim().split(/\s+/);
  chain = chain.then(async () => {
    let out = "OK";
    const current = relay.boxes.at(-1);
    if (command === "mode") relay.mode = a;
    else if (command === "boxes")
      out = `BOXES ${relay.boxes.length} ${relay.boxes.filter((x) => x.verified).length} ${relay.boxes.filter((x) => x.ready).length}`;
    else if (command === "pings") out = `PINGS ${current ? current.pings : 0}`;
    else if (command === "open") {
      const cid = relay.openClient();
      out = cid ? `CLIENT ${cid}` : "OFFLINE";
    } else if (command === "send") relay.send(a, Buffer.from(b, "hex"));
    else if (command === "next") {
      const got = await relay.next(a);
      out = !got ? "NONE" : got.bin !== undefined ? `BIN ${got.bin}` : `CLOSED ${got.closed}`;
    } else if (command === "close") relay.closeClient(a);
    else if (command === "box-text") relay.box?.ws.send(line.trim().slice("box-text ".length));
    else if (command === "box-bin") relay.box?.ws.send(Buffer.from(a, "hex"));
    else if (command === "text") {
      const t = await relay.nextText();
      out = t === null ? "NONE" : `TEXT ${t}`;
    } else if (command === "drop") relay.box?.ws.terminate();
    else if (command === "stop-reading") relay.stopReading();
    else if (command === "start-reading") relay.startReading();
    else if (command === "log-has") out = relay.logHas(Buffer.from(a, "hex")) ? "YES" : "NO";
    else out = "UNKNOWN";
    console.log(out);
  });
});
lines.on("close", () => process.exit(0));
