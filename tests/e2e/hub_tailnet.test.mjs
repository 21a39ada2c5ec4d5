// The tailnet's own listener of a real `qm-hub serve`, published through a stand-in `tailscale`:
// only there does a request count as coming through the tailnet, and only there is the tailnet
// login header believed; the main listener answers to loopback names alone.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { generateKeyPairSync, sign } from "node:crypto";
import { once } from "node:events";
import http from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import WebSocket from "ws";
import { HUB_BIN as bin, startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const TAILNET_NAME = "box.tail0.ts.net";
const OWNER = "owner@example.org";

let root;
let hub;
let mainPort;
let tailnetPort;
let calls;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-hub-tailnet-e2e-"));
  calls = join(root, "calls");
  const status = join(root, "status.json");
  writeFileSync(status, JSON.stringify({ BackendState: "Running", Self: { DNSName: `${TAILNET_NAME}.` } }));
  const stand_in = join(root, "tailscale");
  writeFileSync(
    stand_in,
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${calls}'\n[ "$1" = status ] && cat '${status}'\nexit 0\n`,
    { mode: 0o755 },
  );
  mkdirSync(join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(root, "config", "quellmark", "settings.toml"),
    `[hub.tailnet]\nserve = true\nrequire_login = "${OWNER}"\n`,
    { mode: 0o600 },
  );
  hub = await startHub(root, {
    make: ["home", "config", "data", "state", "run"],
    timeout: 20000,
    extra: { QM_TAILSCALE_BIN: stand_in },
  });
  mainPort = Number(hub.address.split(":").pop());
  const published = readFileSync(calls, "utf8").split("\n").find((l) => l.startsWith("serve --bg"));
  assert.ok(published, `no publish call in: ${readFileSync(calls, "utf8")}`);
  tailnetPort = Number(/^serve --bg --https=443 http:\/\/127\.0\.0\.1:(\d+)$/.exec(published)[1]);
  assert.notEqual(tailnetPort, mainPort);
});

after(async () => {
  await hub?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

function get(port, host) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/healthz", headers: { Host: host } }, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
  });
}

function deviceKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  const jwk = publicKey.export({ format: "jwk" });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
  return { privateKey, publicKey: point.toString("base64url") };
}

// Opens /v1/ws on `port` with these headers; next() gives the next frame, parsed.
async function open(port, headers = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/ws`, { headers });
  const inbox = [];
  const waiters = [];
  ws.on("message", (data) => {
    const frame = JSON.parse(data.toString());
    const w = waiters.shift();
    if (w) w(frame);
    else inbox.push(frame);
  });
  const closed = new Promise((resolve) => ws.on("close", resolve));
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
  return { ws, next, send: (f) => ws.send(JSON.stringify(f)), closed };
}

const key = deviceKey();
let deviceId;

async function signIn(port, headers) {
  const c = await open(port, headers);
  const hello = await c.next();
  const text = ["qm-hub/1 connect", hello.server.boxId, hello.nonce, deviceId].join("\n");
  const signature = sign("sha256", Buffer.from(text), { key: key.privateKey, dsaEncoding: "ieee-p1363" });
  c.send({
    type: "connect",
    protocol: 1,
    client: { name: "e2e", version: "1", kind: "phone" },
    device: deviceId,
    signature: signature.toString("base64url"),
  });
  const answer = await c.next();
  c.ws.close();
  await c.closed;
  return answer;
}

test("each listener answers only to its own names", async () => {
  const misdirected = { status: 421, body: "this hub does not answer to that name" };
  assert.deepEqual(await get(tailnetPort, "localhost"), misdirected);
  assert.deepEqual(await get(tailnetPort, `127.0.0.1:${tailnetPort}`), misdirected);
  assert.deepEqual(await get(tailnetPort, "box.other.ts.net"), misdirected);
  assert.deepEqual(await get(mainPort, TAILNET_NAME), misdirected);
  assert.deepEqual(await get(tailnetPort, TAILNET_NAME), { status: 200, body: "ok" });
  assert.deepEqual(await get(mainPort, `localhost:${mainPort}`), { status: 200, body: "ok" });
});

test("over the tailnet only the required login signs in, and as via tailnet", async () => {
  const { stdout } = await promisify(execFile)(bin, ["admin", "pair", "device"], { env: hub.env, timeout: 20000 });
  const code = /code\s+(\S+)/.exec(stdout)[1];
  const p = await open(mainPort);
  await p.next();
  p.send({ type: "pair", code, name: "e2e phone", kind: "phone", publicKey: key.publicKey });
  const paired = await p.next();
  assert.equal(paired.type, "paired");
  deviceId = paired.device;
  await p.closed;

  const tailnet = (login) => ({ Host: TAILNET_NAME, ...(login ? { "Tailscale-User-Login": login } : {}) });
  const refused = { type: "error", error: { code: "unauthorized", message: "could not sign in" } };
  assert.deepEqual(await signIn(tailnetPort, tailnet("intruder@example.org")), refused);
  assert.deepEqual(await signIn(tailnetPort, tailnet(null)), refused);
  const connected = await signIn(tailnetPort, tailnet(OWNER));
  assert.equal(connected.type, "connected");
  assert.equal(connected.via, "tailnet");

  // On the main listener the header is anyone's to write: it changes nothing.
  for (const login of [OWNER, "intruder@example.org"]) {
    const local = await signIn(mainPort, { "Tailscale-User-Login": login });
    assert.equal(local.type, "connected");
    assert.equal(local.via, "loopback");
  }
});
