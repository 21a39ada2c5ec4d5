// A client session with a real `qm-hub serve` over /v1/ws, from an independent WebSocket client
// (the ws package) holding its own P-256 device key: pairing with a code from `qm-hub admin`,
// then signing in over the hello's nonce, a call and pings.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { generateKeyPairSync, sign } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import WebSocket from "ws";
import { HUB_BIN as bin, startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

if (!bin || !existsSync(bin)) throw new Error(`QM_HUB_BIN must name the built qm-hub (got ${bin ?? "nothing"})`);

let root;
let env;
let hub;
let address;
let boxId;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-hub-session-e2e-"));
  hub = await startHub(root, { make: ["home", "config", "data", "state", "run"], timeout: 20000 });
  ({ env, address, box: boxId } = hub);
});

after(async () => {
  await hub?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

async function pairingCode() {
  const { stdout } = await promisify(execFile)(bin, ["admin", "pair", "device"], { env, timeout: 20000 });
  const m = /code\s+(\S+)/.exec(stdout);
  assert.ok(m, `no code in: ${stdout}`);
  return m[1];
}

// Opens /v1/ws; next() gives the next frame, parsed.
async function open() {
  const ws = new WebSocket(`ws://${address}/v1/ws`);
  const inbox = [];
  const waiters = [];
  let closedResolve;
  const closed = new Promise((resolve) => (closedResolve = resolve));
  ws.on("message", (data) => {
    const frame = JSON.parse(data.toString());
    const w = waiters.shift();
    if (w) w(frame);
    else inbox.push(frame);
  });
  ws.on("close", (code) => closedResolve(code));
  await once(ws, "open");
  const next = () =>
    inbox.length
      ? Promise.resolve(inbox.shift())
      : new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no frame within ${EVENTUALLY_MS} ms`)), EVENTUALLY_MS);
          waiters.push((f) => {
            clearTimeout(timer);
            resolve(f);
          });
        });
  const send = (frame) => ws.send(typeof frame === "string" ? frame : JSON.stringify(frame));
  return { ws, next, send, closed };
}

function deviceKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  const jwk = publicKey.export({ format: "jwk" });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
  return { privateKey, publicKey: point.toString("base64url") };
}

function signConnect(key, nonce, deviceId) {
  const text = ["qm-hub/1 connect", boxId, nonce, deviceId].join("\n");
  return sign("sha256", Buffer.from(text), { key: key.privateKey, dsaEncoding: "ieee-p1363" }).toString("base64url");
}

const key = deviceKey();
let deviceId;

test("a pairing connection gets paired, then bye paired, and is closed", async () => {
  const code = await pairingCode();
  const c = await open();
  const hello = await c.next();
  assert.equal(hello.type, "hello");
  assert.equal(hello.protocol, 1);
  assert.equal(hello.server.boxId, boxId);
  assert.match(hello.nonce, /^[A-Za-z0-9_-]{43}$/);
  c.send({ type: "pair", code, name: "e2e phone", kind: "phone", publicKey: key.publicKey });
  const paired = await c.next();
  assert.equal(paired.type, "paired");
  assert.equal(paired.boxId, boxId);
  assert.ok(paired.device);
  deviceId = paired.device;
  assert.deepEqual(await c.next(), { type: "bye", reason: "paired" });
  await c.closed;
});

test("the paired device signs in over the nonce, calls and pings", async () => {
  assert.ok(deviceId, "needs the pairing test first");
  const c = await open();
  const hello = await c.next();
  c.send({ type: "call", id: "early", op: "conversation.list" });
  // A call before connect ends the connection.
  assert.deepEqual(await c.next(), { type: "bye", reason: "expected connect" });
  await c.closed;

  const s = await open();
  const { nonce } = await s.next();
  assert.notEqual(nonce, hello.nonce);
  s.send({
    type: "connect",
    protocol: 1,
    client: { name: "e2e", version: "1", kind: "phone" },
    device: deviceId,
    signature: signConnect(key, nonce, deviceId),
  });
  const connected = await s.next();
  assert.equal(connected.type, "connected");
  assert.equal(connected.device, deviceId);
  assert.equal(connected.deviceName, "e2e phone");
  assert.equal(connected.via, "loopback");
  assert.equal(connected.resumed, "live");
  s.send({ type: "call", id: "c1", op: "conversation.list" });
  const result = await s.next();
  assert.equal(result.type, "result");
  assert.equal(result.id, "c1");
  assert.equal(result.ok, true);
  s.send({ type: "ping", id: "p1" });
  const pong = await s.next();
  assert.equal(pong.type, "pong");
  assert.equal(pong.id, "p1");
  assert.ok(pong.ts > 1.6e12);
  s.send({ type: "connect", protocol: 1, client: { name: "e2e", version: "1", kind: "phone" }, device: deviceId, signature: "x" });
  assert.deepEqual(await s.next(), { type: "error", error: { code: "bad_request", message: "already connected" } });
  s.ws.close();
  await s.closed;
});

test("a connect signed over another nonce is refused without a reason", async () => {
  assert.ok(deviceId, "needs the pairing test first");
  const c = await open();
  await c.next();
  c.send({
    type: "connect",
    protocol: 1,
    client: { name: "e2e", version: "1", kind: "phone" },
    device: deviceId,
    signature: signConnect(key, "not the nonce", deviceId),
  });
  assert.deepEqual(await c.next(), { type: "error", error: { code: "unauthorized", message: "could not sign in" } });
  assert.deepEqual(await c.next(), { type: "bye", reason: "unauthorized" });
  await c.closed;
});
