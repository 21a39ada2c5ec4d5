// The loopback server's speed against Node doing the same work on the same machine, same run:
//  - /healthz requests per second, 16 concurrent connections (as many as the hub keeps for its
//    owner before a sign-in), one request each;
//  - WebSocket frames per second delivered to 64 clients by a server-side fan-out.
// Usage: node hub_net_bench.mjs <path of qm_hub_net_test_server> [seconds]
// The clients run in this process; each server runs in its own process.
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { smokeOr } from "./compare.mjs";
import WebSocket, { WebSocketServer } from "../tests/e2e/node_modules/ws/wrapper.mjs";

const CONNECTIONS = 16;

const HEADERS = {
  "Content-Type": "text/plain",
  Connection: "close",
  "X-Content-Type-Options": "nosniff",
  "Referrer-Policy": "no-referrer",
  "Cross-Origin-Opener-Policy": "same-origin",
  "X-Frame-Options": "DENY",
  "Content-Security-Policy":
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  "Permissions-Policy": "camera=(self), microphone=(self), geolocation=()",
  "Cache-Control": "no-store",
};

// The Node server: the same two routes, the same answers.
function serveNode() {
  const server = http.createServer((req, res) => {
    if (req.method === "GET" && req.url === "/healthz") {
      res.writeHead(200, { ...HEADERS, "Content-Length": "2" });
      res.end("ok");
    } else {
      res.writeHead(404, HEADERS);
      res.end();
    }
  });
  const wss = new WebSocketServer({ server, path: "/v1/ws", maxPayload: 1048576 });
  wss.on("connection", (ws) => {
    ws.send("via loopback");
    ws.on("message", (data, isBinary) => {
      const text = data.toString();
      const m = /^broadcast (\d+) (\d+)$/.exec(text);
      if (!m) return ws.send(data, { binary: isBinary });
      const frame = "x".repeat(Number(m[2]));
      const targets = [...wss.clients];
      for (let i = 0; i < Number(m[1]); i++) for (const c of targets) c.send(frame);
    });
  });
  server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`));
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}

function start(cmd, args) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve({ port: Number(m[1]), stop: () => child.stdin.end() });
    });
    child.on("exit", (code) => reject(new Error(`${cmd} ended (${code})`)));
  });
}

function oneRequest(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    let got = "";
    s.on("connect", () => s.write(`GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
    s.on("data", (d) => (got += d));
    s.on("close", () => resolve(got.startsWith("HTTP/1.1 200") && got.endsWith("ok")));
    s.on("error", () => resolve(false));
  });
}

async function healthz(port, seconds) {
  const end = Date.now() + seconds * 1000;
  let ok = 0;
  let failed = 0;
  const started = Date.now();
  await Promise.all(
    Array.from({ length: CONNECTIONS }, async () => {
      while (Date.now() < end) (await oneRequest(port)) ? ok++ : failed++;
    }),
  );
  return { rate: ok / ((Date.now() - started) / 1000), failed };
}

async function fanOut(port, frames, size) {
  // Connected CONNECTIONS at a time: the hub keeps no more of its owner's connections at once
  // before they are sessions.
  const clients = [];
  while (clients.length < 64) {
    const batch = await Promise.all(
      Array.from({ length: Math.min(CONNECTIONS, 64 - clients.length) }, async () => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/ws`);
        await new Promise((resolve, reject) => {
          ws.once("message", resolve);
          ws.once("error", reject);
        });
        return ws;
      }),
    );
    clients.push(...batch);
  }
  const started = Date.now();
  const done = Promise.all(
    clients.map(
      (ws) =>
        new Promise((resolve) => {
          let n = 0;
          ws.on("message", () => {
            if (++n === frames) resolve();
          });
        }),
    ),
  );
  clients[0].send(`broadcast ${frames} ${size}`);
  await done;
  const rate = (frames * clients.length) / ((Date.now() - started) / 1000);
  for (const ws of clients) ws.terminate();
  return rate;
}

async function main() {
  const [bin, secondsArg] = process.argv.slice(2);
  if (!bin) throw new Error("usage: hub_net_bench.mjs <qm_hub_net_test_server> [seconds]");
  const seconds = Number(secondsArg ?? smokeOr(3, 0.3));
  const self = fileURLToPath(import.meta.url);
  const rows = [];
  for (const [name, cmd, args] of [
    ["qm-hub listener", bin, []],
    ["node http + ws", process.execPath, [self, "--serve-node"]],
  ]) {
    const server = await start(cmd, args);
    await healthz(server.port, 0.5); // warm-up
    const h = await healthz(server.port, seconds);
    const f = await fanOut(server.port, smokeOr(2000, 100), 200);
    server.stop();
    rows.push({ name, healthz: h.rate, failed: h.failed, frames: f });
  }
  console.log(`server            /healthz req/s (${CONNECTIONS} conns)   WS frames/s to 64 clients (200 B)`);
  for (const r of rows) {
    console.log(
      `${r.name.padEnd(18)}${r.healthz.toFixed(0).padStart(10)}${r.failed ? ` (${r.failed} failed)` : ""}`.padEnd(46) +
        r.frames.toFixed(0).padStart(12),
    );
  }
}

if (process.argv[2] === "--serve-node") serveNode();
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
