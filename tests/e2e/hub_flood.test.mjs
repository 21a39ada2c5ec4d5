// Peers that send without reading, against a real `qm-hub serve`: a stream of pings before signing
// in, and a signed-in device sending calls. Each is closed, and the hub's resident memory grows by
// a bounded amount only.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import WebSocket from "ws";
import { HUB_BIN as bin, startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS, LATENESS_MS } from "./support/timing.mjs";

// Generous for a sanitizer build, far below what an unbounded queue reaches in the same time.
const GROWTH_LIMIT = 96 * 1024 * 1024;

let root;
let hub;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-hub-flood-e2e-"));
  // The sanitizer's quarantine of freed memory would otherwise show as growth.
  const asan = [process.env.ASAN_OPTIONS, "quarantine_size_mb=8"].filter(Boolean).join(":");
  hub = await startHub(root, { make: ["home", "config", "data", "state", "run"], timeout: 20000, extra: { ASAN_OPTIONS: asan } });
});

after(async () => {
  await hub?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

function rss() {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${hub.child.pid}/status`, "utf8"));
  return Number(m[1]) * 1024;
}

// Until the socket takes more, or `ms` pass.
function drainOrWhile(sock, ms) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      sock.off("drain", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    sock.once("drain", done);
  });
}

// A client frame: masked, as a client must send it.
function frame(opcode, payload = Buffer.alloc(0)) {
  const mask = randomBytes(4);
  const len = payload.length;
  const head = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len]) : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 0xff]);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

test("a client streaming pings before signing in, never reading, is closed within the handshake limit", async () => {
  const before = rss();
  const sock = connect(Number(hub.address.split(":").pop()), "127.0.0.1");
  await once(sock, "connect");
  sock.write(
    `GET /v1/ws HTTP/1.1\r\nHost: ${hub.address}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\n\r\n`,
  );
  sock.pause(); // never read a byte
  let closed = false;
  sock.on("error", () => (closed = true));
  sock.on("close", () => (closed = true));
  const pings = Buffer.concat(Array.from({ length: 2048 }, () => frame(0x9)));
  const started = Date.now();
  // The handshake limit is 10 s; past it, only a busy machine's lateness.
  const limit = 10000 + LATENESS_MS;
  // Keep the hub's input full for as long as it keeps the connection.
  while (!closed && Date.now() - started < limit + EVENTUALLY_MS) {
    if (!sock.write(pings)) await drainOrWhile(sock, 50);
  }
  const lived = Date.now() - started;
  const grown = rss() - before;
  sock.destroy();
  assert.ok(closed, `the hub still held the connection after ${lived} ms`);
  assert.ok(lived < limit, `lived ${lived} ms`);
  assert.ok(grown < GROWTH_LIMIT, `the hub grew by ${grown} bytes`);
});

async function pairingCode() {
  const { stdout } = await promisify(execFile)(bin, ["admin", "pair", "device"], { env: hub.env, timeout: 20000 });
  return /code\s+(\S+)/.exec(stdout)[1];
}

// The next frame of a socket, parsed.
function nextFrame(ws) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no frame within ${EVENTUALLY_MS} ms`)), EVENTUALLY_MS);
    ws.once("message", (data) => {
      clearTimeout(timer);
      resolve(JSON.parse(data.toString()));
    });
  });
}

async function signedIn() {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  const jwk = publicKey.export({ format: "jwk" });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
  const pairing = new WebSocket(`ws://${hub.address}/v1/ws`);
  await nextFrame(pairing);
  pairing.send(JSON.stringify({ type: "pair", code: await pairingCode(), name: "flood", kind: "phone", publicKey: point.toString("base64url") }));
  const paired = await nextFrame(pairing);
  assert.equal(paired.type, "paired");
  pairing.close();

  const ws = new WebSocket(`ws://${hub.address}/v1/ws`);
  const { nonce } = await nextFrame(ws);
  const text = ["qm-hub/1 connect", hub.box, nonce, paired.device].join("\n");
  const signature = sign("sha256", Buffer.from(text), { key: privateKey, dsaEncoding: "ieee-p1363" }).toString("base64url");
  ws.send(JSON.stringify({ type: "connect", protocol: 1, client: { name: "flood", version: "1", kind: "phone" }, device: paired.device, signature }));
  assert.equal((await nextFrame(ws)).type, "connected");
  return ws;
}

test("a signed-in device sending calls without reading is ended, its results bounded", async () => {
  const ws = await signedIn();
  const closed = new Promise((resolve) => ws.once("close", resolve));
  ws.on("error", () => {});
  const before = rss();
  ws._socket.pause(); // reads nothing from here on
  // Each result carries its call's id back: the socket buffers on both ends fill in fewer calls.
  const call = JSON.stringify({ type: "call", id: "x".repeat(2000), op: "conversation.list" });
  const started = Date.now();
  const limit = 2 * EVENTUALLY_MS;
  let ended = false;
  closed.then(() => (ended = true));
  // Until the hub's end of the connection goes (a write then fails and the client closes).
  while (!ended && Date.now() - started < limit) {
    for (let i = 0; i < 200; i++) ws.send(call);
    // Only what the socket takes counts: wait while the client's own buffer is full.
    while (ws.bufferedAmount > 1 << 20 && !ended && Date.now() - started < limit) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setImmediate(r));
  }
  const grown = rss() - before;
  assert.ok(ended, `the session lasted ${limit} ms`);
  assert.ok(grown < GROWTH_LIMIT, `the hub grew by ${grown} bytes`);
});
