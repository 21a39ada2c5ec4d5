// Run by loopback_flood.mjs as its own process (often as another user): keeps `slots` connections
// to 127.0.0.1:PORT in flight, each opened again as soon as it closes, until `seconds` have passed
// or `limit` connections have been opened (or it is sent SIGTERM); then closes them all, prints
// one JSON line of counts and ends. Only node: built-ins, as its source is handed over on the command line.
//   kind "upgrade": each sends a WebSocket upgrade of /v1/ws and waits, never signing in;
//   kind "head":    each sends the first `headBytes` of a head that never ends.
// `holdMs` > 0 closes a connection from this end once it has been open that long.
import { connect } from "node:net";
import { randomBytes } from "node:crypto";

const { port, kind, slots, seconds, limit, holdMs = 0, headBytes = 16000 } = JSON.parse(process.argv[1]);

const host = `127.0.0.1:${port}`;
function firstBytes() {
  if (kind === "upgrade")
    return (
      `GET /v1/ws HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\n\r\n`
    );
  const start = `GET / HTTP/1.1\r\nHost: ${host}\r\nX-Pad: `;
  return start + "a".repeat(Math.max(0, headBytes - start.length));
}

const counts = { opened: 0, answered: 0, closedByHub: 0 };
const live = new Set();
let stopping = false;

function open() {
  if (stopping || counts.opened >= limit) return;
  counts.opened += 1;
  const sock = connect(port, "127.0.0.1");
  live.add(sock);
  let hold = null;
  sock.on("connect", () => {
    sock.write(firstBytes());
    if (holdMs > 0) hold = setTimeout(() => sock.destroy(), holdMs);
  });
  sock.once("data", () => (counts.answered += 1));
  sock.on("error", () => {});
  sock.on("end", () => (counts.closedByHub += 1));
  sock.on("close", () => {
    clearTimeout(hold);
    live.delete(sock);
    setImmediate(open);
  });
}

function finish() {
  stopping = true;
  for (const s of live) s.destroy();
  process.stdout.write(JSON.stringify(counts) + "\n", () => process.exit(0));
}

for (let i = 0; i < slots; i++) open();
setTimeout(finish, seconds * 1000);
// Asked to stop early, it reports what it did so far.
process.on("SIGTERM", finish);
