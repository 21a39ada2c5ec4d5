// The relay's sealing and channels side by side with Node doing the same work, each figure in
// alternating rounds (A B A B ...) with min / median / max of the ratio and the 1-minute load:
//   1. seal + open of 1 KiB and 64 KiB frames (target: at least 2x and 1x Node's MB/s), with
//      Node's createCipheriv("aes-256-gcm") on the same nonce, associated data and layout;
//   2. handshakes per second (target: at least Node's ECDH + ECDSA sign + HKDF);
//   3. events to 8 relayed clients behind the fake relay: the hub (qm_hub_relay_server, its relay
//      link and channel sessions) against a Node box (ws + node:crypto), each in a process of its
//      own, both dialling the same relay and both sending the same events from a source that
//      only emits them (nothing stored or audited). The headline is each box's processor time
//      per event delivered to the 8 clients (target: at most 1x Node's): the rate of delivery is
//      bounded by this one process, which hosts the relay and all 16 clients, and is shown beside;
//   4. the p50 of a status call through the relay against /v1/ws on a real `qm-hub serve`
//      (target: within 2 ms).
// Usage: node hub_relay_bench.mjs <qm_relay_seal_bench> <qm_hub_relay_server> <qm-hub> [rounds, default 5]
import { execFileSync, spawn } from "node:child_process";
import {
  createCipheriv,
  createDecipheriv,
  createECDH,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
  sign,
  webcrypto,
} from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { compareRounds, formatRatios, median, smoke, smokeOr } from "./compare.mjs";

const [sealBench, relayServer, hubBin, roundsArg] = process.argv.slice(2);
if (!hubBin) throw new Error("usage: hub_relay_bench.mjs <qm_relay_seal_bench> <qm_hub_relay_server> <qm-hub> [rounds]");
process.env.QM_HUB_BIN = hubBin; // for hub_process.mjs, read as it loads
const ROUNDS = smoke ? 1 : Number(roundsArg ?? 5);
const SECONDS = smokeOr(1, 0.2); // of each side's measurement of sealing and handshakes in a round
const USER_HZ = 100; // the unit of the processor times in /proc, fixed on Linux
const be64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};

function nodeSealOpen(size) {
  const key = Buffer.alloc(32, 107);
  const message = Buffer.alloc(size, 120);
  let counter = 0;
  let bytes = 0;
  const start = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - start) / 1e9;
  do {
    for (let i = 0; i < 64; i++) {
      const n = counter++;
      const iv = Buffer.concat([Buffer.from([2, 0, 0, 0]), be64(n)]);
      const aad = Buffer.concat([Buffer.from("qm-e2e/1 frame"), Buffer.from([2]), be64(n)]);
      const c = createCipheriv("aes-256-gcm", key, iv);
      c.setAAD(aad);
      const body = Buffer.concat([c.update(Buffer.from("T")), c.update(message), c.final()]);
      const frame = Buffer.concat([Buffer.from([3]), be64(n), body, c.getAuthTag()]);
      const d = createDecipheriv("aes-256-gcm", key, iv);
      d.setAAD(aad);
      d.setAuthTag(frame.subarray(frame.length - 16));
      const plain = Buffer.concat([d.update(frame.subarray(9, frame.length - 16)), d.final()]);
      if (plain.length !== size + 1) throw new Error("did not open");
      bytes += size;
    }
  } while (elapsed() < SECONDS);
  return bytes / 1e6 / elapsed();
}

function nodeAccepts() {
  const { privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const client = createECDH("prime256v1");
  const clientPoint = client.generateKeys();
  const clientNonce = randomBytes(16);
  let n = 0;
  const start = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - start) / 1e9;
  do {
    const eph = createECDH("prime256v1");
    const boxPoint = eph.generateKeys();
    const boxNonce = randomBytes(16);
    const transcript = Buffer.concat([Buffer.from("qm-e2e/1 hs\nabcdefghijklmnop\n"), clientPoint, clientNonce, boxPoint, boxNonce]);
    sign("sha256", transcript, { key: privateKey, dsaEncoding: "ieee-p1363" });
    const shared = eph.computeSecret(clientPoint);
    hkdfSync("sha256", shared, Buffer.concat([clientNonce, boxNonce]), Buffer.from("qm-e2e/1 keys"), 64);
    n++;
  } while (elapsed() < SECONDS);
  return n / elapsed();
}

// One figure of the C++ side, measured in a process of its own.
const ourSealing = (what) => Number(execFileSync(sealBench, [String(SECONDS), what], { encoding: "utf8" }).trim().split(" ").at(-1));

const report = (what, r, goal, unit) => console.log(formatRatios(what, r, goal, unit));

report("seal+open 1 KiB frames", await compareRounds(ROUNDS, async () => ourSealing("1024"), async () => nodeSealOpen(1024)), ">= 2", "MB/s");
report("seal+open 64 KiB frames", await compareRounds(ROUNDS, async () => ourSealing("65536"), async () => nodeSealOpen(65536)), ">= 1", "MB/s");
report("handshakes", await compareRounds(ROUNDS, async () => ourSealing("accept"), async () => nodeAccepts()), ">= 1", "/s");

const { startFakeRelay } = await import("../tests/e2e/support/fake_relay.mjs");
const { RelayDevice, openSealed } = await import("../tests/e2e/support/relay_client.mjs");
const relay = await startFakeRelay({});
try {
  await eventsFigure();
  await statusFigure();
} finally {
  await relay.stop();
}

// A box program on standard input and output: its "device ID KEY" lines and then its "box ID KEY",
// and `burst(first, count)`.
async function startBox(cmd, args) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"] });
  const box = { child, devices: [], id: null, key: null, next: 0, cpuPerEvent: [] }; // next: the number of its next event
  const lines = createInterface({ input: child.stdout });
  const announced = new Promise((resolve, reject) => {
    child.on("exit", (code) => reject(new Error(`${cmd} ended (${code}) before it said its box`)));
    lines.on("line", (line) => {
      const [what, a, b] = line.split(" ");
      if (what === "device") box.devices.push({ id: a, pkcs8: b });
      if (what === "box") {
        box.id = a;
        box.key = b;
        resolve();
      }
    });
  });
  await announced;
  box.burst = (first, count) => child.stdin.write(`burst ${first} ${count}\n`);
  box.stop = () => {
    child.stdin.end();
    return new Promise((r) => (child.exitCode === null ? child.on("exit", r) : r()));
  };
  return box;
}

async function boxReady(id) {
  while (!relay.ready.has(id)) await new Promise((r) => setTimeout(r, 20));
}

// The hub's 8 relayed clients, signed in as the devices it printed.
async function hubClients(box) {
  const clients = [];
  for (const [i, dev] of box.devices.entries()) {
    const privateKey = await webcrypto.subtle.importKey("pkcs8", Buffer.from(dev.pkcs8, "base64url"), { name: "ECDSA", namedCurve: "P-256" }, false, ["sign"]);
    const device = Object.assign(new RelayDevice(), { relayUrl: relay.url, boxId: box.id, boxKey: box.key, name: `bench ${i}`, id: dev.id, keys: { privateKey } });
    clients.push(await device.open());
  }
  return clients;
}

// Waits until `client` got event number `last`; the events it got on the way.
async function countEvents(client, last) {
  let delivered = 0;
  for (;;) {
    const f = await client.next((x) => x.type === "event" || x.type === "gap");
    if (f.type === "gap") throw new Error("a client fell behind: the figure would not be delivery");
    if (f.kind !== "conversation.updated") continue;
    delivered++;
    if (f.data.n >= last) return delivered;
  }
}

// User and system time of a process so far (all its threads), in seconds.
function processorSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / USER_HZ;
}

// Events per second delivered to `clients` over `events` events from `box`, sent in batches so
// that the clients (in this one process, with the relay) keep up: what is measured is delivery,
// not how a slow reader is cut off.
async function deliver(box, clients, events) {
  const BATCH = 100;
  let delivered = 0;
  const cpuBefore = processorSeconds(box.child.pid);
  const start = process.hrtime.bigint();
  for (let sent = 0; sent < events; sent += BATCH) {
    const first = box.next;
    box.next += BATCH;
    box.burst(first, BATCH);
    delivered += (await Promise.all(clients.map((c) => countEvents(c, first + BATCH - 1)))).reduce((a, b) => a + b, 0);
  }
  const rate = delivered / (Number(process.hrtime.bigint() - start) / 1e9);
  box.cpuPerEvent.push(((processorSeconds(box.child.pid) - cpuBefore) * 1e6) / delivered);
  relay.log.length = 0; // the fake keeps every forwarded byte; a round's are not needed
  return rate;
}

async function eventsFigure() {
  const EVENTS = smokeOr(5000, 500);
  const nodeBoxScript = join(fileURLToPath(new URL(".", import.meta.url)), "relay_node_box.mjs");
  const hub = await startBox(relayServer, [relay.url]);
  const node = await startBox(process.execPath, [nodeBoxScript, relay.url]);
  try {
    await boxReady(hub.id);
    await boxReady(node.id);
    const hubSide = await hubClients(hub);
    const nodeSide = [];
    for (let i = 0; i < 8; i++) nodeSide.push(await openSealed(relay.url, node.id, node.key));
    // Warm both sides up before anything counts.
    await deliver(hub, hubSide, 500);
    await deliver(node, nodeSide, 500);
    hub.cpuPerEvent = [];
    node.cpuPerEvent = [];
    const r = await compareRounds(
      ROUNDS,
      () => deliver(hub, hubSide, EVENTS),
      () => deliver(node, nodeSide, EVENTS),
    );
    const cost = hub.cpuPerEvent.map((x, i) => x / node.cpuPerEvent[i]);
    report(
      "events to 8 relayed clients: the box's processor time per delivered event",
      { ...r, ours: median(hub.cpuPerEvent), peer: median(node.cpuPerEvent), min: Math.min(...cost), median: median(cost), max: Math.max(...cost) },
      "<= 1",
      "us",
    );
    // Both sides wait on the one process of the relay and the clients, which bounds the rate.
    report("  events delivered per second (bounded by the bench's own process)", r, "shown, no goal", "/s");
    for (const c of [...hubSide, ...nodeSide]) c.ws.close();
  } finally {
    await hub.stop();
    await node.stop();
  }
}

// A status call's p50 on a real `qm-hub serve`, through the relay against /v1/ws.
async function statusFigure() {
  const { startHub } = await import("../tests/e2e/support/hub_process.mjs");
  const { Device, pairingCode } = await import("../tests/e2e/support/hub_device.mjs");
  const root = mkdtempSync(join(tmpdir(), "qm-relay-bench-"));
  mkdirSync(join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(join(root, "config", "quellmark", "settings.toml"), `[hub.relay]\nenabled = true\nurl = "${relay.url}"\n`);
  const hub = await startHub(root, { make: ["home", "config", "data", "state", "run"] });
  try {
    await boxReady(hub.box);
    const { boxKey } = await fetch(`http://${hub.address}/v1/info`).then((r) => r.json());
    const far = await RelayDevice.create(relay.url, hub.box, boxKey, "bench");
    await far.pair(await pairingCode(hub.env));
    const relayed = await far.open();
    const local = await Device.create(hub, "desk");
    await local.pair(await pairingCode(hub.env));
    const desk = await local.open();
    const r = await compareRounds(ROUNDS, () => p50(() => relayed.call("status")), () => p50(() => desk.call("status")));
    const extra = r.each.ours.map((x, i) => x - r.each.peer[i]);
    const f = (x) => x.toFixed(2);
    console.log(
      `status p50, ${r.rounds} alternating rounds (load ${r.load.toFixed(2)}): relay ${f(r.ours)} ms, /v1/ws ${f(r.peer)} ms ` +
        `(medians); extra min / median / max ${f(Math.min(...extra))} / ${f(median(extra))} / ${f(Math.max(...extra))} ms (goal within 2 ms)`,
    );
    relayed.ws.close();
    desk.ws.close();
  } finally {
    await hub.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

async function p50(call) {
  const times = [];
  for (let i = 0; i < 200; i++) {
    const t = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return median(times);
}
