// How fast `qm-hub serve` comes up and how much memory it holds, against a Node server (http + ws)
// that only answers /healthz and accepts a WebSocket, each started the same way in the same run:
//  - start to listening: from spawning the process until GET /healthz answers 200;
//  - resident memory (VmRSS) idle one second after that, and with one client on /v1/ws: for the
//    hub a device paired with a code from its admin socket and signed in; for Node a connection.
// Usage: node hub_start_bench.mjs <path of qm-hub> [runs]
// Each run gets a private HOME and XDG tree: the hub's first start there (new key and databases)
// is reported apart from its second.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { webcrypto } from "node:crypto";
import { fileURLToPath } from "node:url";
import { smoke } from "./compare.mjs";
import WebSocket, { WebSocketServer } from "../tests/e2e/node_modules/ws/wrapper.mjs";

function serveNode() {
  const server = http.createServer((req, res) => {
    if (req.method === "GET" && req.url === "/healthz") {
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": "2", Connection: "close" });
      res.end("ok");
    } else {
      res.writeHead(404, { Connection: "close" });
      res.end();
    }
  });
  const wss = new WebSocketServer({ server, path: "/v1/ws", maxPayload: 1048576 });
  wss.on("connection", (ws) => ws.send(JSON.stringify({ type: "hello" })));
  server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`));
  process.on("SIGTERM", () => process.exit(0));
}

function hubEnv(tree) {
  const env = { ...process.env, QM_NO_JOURNAL: "1" };
  for (const k of Object.keys(env)) if (k.startsWith("XDG_") || k.startsWith("QM_HUB")) delete env[k];
  Object.assign(env, {
    HOME: path.join(tree, "home"),
    XDG_CONFIG_HOME: path.join(tree, "config"),
    XDG_DATA_HOME: path.join(tree, "data"),
    XDG_STATE_HOME: path.join(tree, "state"),
    XDG_RUNTIME_DIR: path.join(tree, "run"),
  });
  fs.mkdirSync(env.HOME, { recursive: true });
  return env;
}

function healthzOk(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    let got = "";
    s.on("connect", () => s.write(`GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    s.on("data", (d) => (got += d));
    s.on("close", () => resolve(got.startsWith("HTTP/1.1 200")));
    s.on("error", () => resolve(false));
  });
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One start: spawn, read the port from the first line, poll /healthz until it answers.
async function startOnce(cmd, args, env) {
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "ignore"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening (?:on 127\.0\.0\.1:)?(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`${cmd} ended (${code})`)));
  });
  while (!(await healthzOk(port))) await sleep(1);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { child, port, ms };
}

async function stop(child) {
  const done = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await done;
}

// One request line to the hub's admin socket, one reply line back.
function adminRequest(env, request) {
  return new Promise((resolve, reject) => {
    const s = net.connect(path.join(env.XDG_RUNTIME_DIR, "quellmark-hub.sock"));
    let got = "";
    s.on("connect", () => s.write(JSON.stringify(request) + "\n"));
    s.on("data", (d) => (got += d));
    s.on("close", () => resolve(JSON.parse(got)));
    s.on("error", reject);
  });
}

// Opens /v1/ws; frames arrive through next().
async function openSession(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/ws`, { origin: `http://127.0.0.1:${port}` });
  const inbox = [];
  const waiters = [];
  ws.on("message", (d) => {
    const frame = JSON.parse(d.toString());
    const w = waiters.shift();
    if (w) w(frame);
    else inbox.push(frame);
  });
  const closed = new Promise((r) => ws.once("close", () => r()));
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const next = () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => waiters.push(r)));
  return { ws, next, closed };
}

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

// Pairs a new device with a code from the admin socket, then signs in with it: the open socket.
async function signIn(port, env) {
  const offer = await adminRequest(env, { cmd: "pair-new", kind: "device" });
  if (!offer.ok) throw new Error(`pair-new: ${offer.error}`);
  const { subtle } = webcrypto;
  const key = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  const publicKey = b64url(await subtle.exportKey("raw", key.publicKey));

  const pairing = await openSession(port);
  if ((await pairing.next()).type !== "hello") throw new Error("no hello");
  pairing.ws.send(JSON.stringify({ type: "pair", code: offer.data.code, name: "bench", publicKey }));
  const paired = await pairing.next();
  if (paired.type !== "paired") throw new Error(`pairing: ${JSON.stringify(paired)}`);
  pairing.ws.close();
  await pairing.closed;

  const session = await openSession(port);
  const hello = await session.next();
  const text = `qm-hub/1 connect\n${paired.boxId}\n${hello.nonce}\n${paired.device}`;
  const signature = b64url(await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key.privateKey, Buffer.from(text)));
  session.ws.send(
    JSON.stringify({
      type: "connect",
      protocol: 1,
      client: { name: "bench", version: "1", kind: "web" },
      device: paired.device,
      signature,
    }),
  );
  const connected = await session.next();
  if (connected.type !== "connected") throw new Error(`sign-in: ${JSON.stringify(connected)}`);
  return session.ws;
}

async function connectOnly(port) {
  const session = await openSession(port);
  await session.next();
  return session.ws;
}

async function measure(cmd, args, env, client) {
  const { child, port, ms } = await startOnce(cmd, args, env);
  await sleep(1000);
  const idle = rssKiB(child.pid);
  const ws = await client(port, env);
  await sleep(1000);
  const held = ws.readyState === WebSocket.OPEN;
  const withClient = rssKiB(child.pid);
  ws.terminate();
  await stop(child);
  return { ms, idle, client: withClient, held };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const [bin, runsArg] = process.argv.slice(2);
  if (!bin) throw new Error("usage: hub_start_bench.mjs <qm-hub> [runs]");
  const runs = smoke ? 1 : Number(runsArg ?? 7);
  const self = fileURLToPath(import.meta.url);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-hub-start-bench-"));
  try {
    const first = [];
    const hub = [];
    const node = [];
    for (let i = 0; i < runs; i++) {
      const env = hubEnv(path.join(root, `t${i}`));
      first.push(await measure(bin, ["serve", "--port", "0"], env, signIn));
      hub.push(await measure(bin, ["serve", "--port", "0"], env, signIn));
      node.push(await measure(process.execPath, [self, "--serve-node"], env, connectOnly));
    }
    const row = (name, rs) =>
      `${name.padEnd(28)} ${median(rs.map((r) => r.ms)).toFixed(1).padStart(8)} ms ` +
      `${median(rs.map((r) => r.idle)).toString().padStart(9)} KiB ` +
      `${median(rs.map((r) => r.client)).toString().padStart(9)} KiB` +
      (rs.every((r) => r.held) ? "" : "   (the client was not kept connected)");
    console.log(`medians of ${runs} runs       start to /healthz   RSS idle   RSS 1 client (signed in / connected)`);
    console.log(row("qm-hub serve (first start)", first));
    console.log(row("qm-hub serve", hub));
    console.log(row("node http + ws", node));
    const h = median(hub.map((r) => r.ms));
    const n = median(node.map((r) => r.ms));
    console.log(
      `start: ${(n / h).toFixed(1)}x faster (goal 5x); ` +
        `RSS idle: ${(median(node.map((r) => r.idle)) / median(hub.map((r) => r.idle))).toFixed(1)}x smaller, ` +
        `with a client: ${(median(node.map((r) => r.client)) / median(hub.map((r) => r.client))).toFixed(1)}x smaller (goal 4x)`,
    );
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

if (process.argv[2] === "--serve-node") serveNode();
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
