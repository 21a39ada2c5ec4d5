// A scripted HTTPS and WebSocket-over-TLS server for the hub's client tests.
// Usage: node tls_fake_server.mjs CERT KEY; prints "PORT <n>", then one line per event.
//   GET /bytes/<n>   a body of n bytes (Content-Length)
//   wss /echo        echoes every message; "CLOSE <code>" when the client closes
//   wss /stall       stops reading from the client at once
//   wss /send/<n>    sends one binary message of n bytes
//   wss /bad-accept  answers the upgrade with a wrong accept key
// Ends when its standard input closes.
import { readFileSync } from "node:fs";
import { createServer } from "node:https";
import { WebSocketServer } from "ws";

const [cert, key] = process.argv.slice(2);
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const m = /^\/bytes\/(\d+)$/.exec(req.url);
  if (!m) {
    res.writeHead(404).end();
    return;
  }
  const body = Buffer.alloc(Number(m[1]), 0x61);
  res.writeHead(200, { "Content-Length": body.length, "Content-Type": "application/octet-stream" });
  res.end(body);
});

const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
server.on("upgrade", (req, socket, head) => {
  if (req.url === "/bad-accept") {
    socket.end("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const send = /^\/send\/(\d+)$/.exec(req.url);
    if (req.url === "/echo") {
      ws.on("message", (data, binary) => ws.send(data, { binary }));
      ws.on("close", (code) => console.log(`CLOSE ${code}`));
    } else if (req.url === "/stall") {
      socket.pause();
      console.log("STALLED");
    } else if (send) {
      ws.send(Buffer.alloc(Number(send[1]), 0x62), { binary: true });
    }
  });
});

server.listen(0, "127.0.0.1", () => console.log(`PORT ${server.address().port}`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
