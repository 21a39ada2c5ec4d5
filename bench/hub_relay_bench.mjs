// The relay's sealing and channels side by side with Node doing the same work:
//   1. seal + open of 1 KiB and 64 KiB frames (target: at least 2x and 1x Node's MB/s), with
//      Node's createCipheriv("aes-256-gcm") on the same nonce, associated data and layout;
//   2. handshakes per second (target: at least Node's ECDH + ECDSA sign + HKDF);
//   3. with QM_HUB_BIN set: a real `qm-hub serve` behind the fake relay with 8 relayed clients,
//      events delivered per second against a Node box (ws + node:crypto) behind the same relay
//      (target: at least 1x), and the p50 of a status call through the relay against /v1/ws
//      (target: within 2 ms). The hub's events come from mode.set calls, each of which the hub
//      also stores and audits; the Node box only broadcasts.
// Usage: node hub_relay_bench.mjs SEAL_BENCH [seconds]
import { execFileSync } from "node:child_process";
import {
  createCipheriv,
  createDecipheriv,
  createECDH,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
  sign,
} from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [sealBench, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg ?? 2);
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
  } while (elapsed() < seconds);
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
  } while (elapsed() < seconds);
  return n / elapsed();
}

function row(what, ours, node, target) {
  const ratio = ours / node;
  console.log(`${what.padEnd(30)} qm-hub ${ours.toFixed(1).padStart(10)}  node ${node.toFixed(1).padStart(10)}  ${ratio.toFixed(2)}x (target ${target}x) ${ratio >= target ? "ok" : "BELOW"}`);
}

const ours = Object.fromEntries(
  execFileSync(sealBench, [String(seconds)], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((l) => {
      const parts = l.split(" ");
      return [parts.slice(0, -1).join(" "), Number(parts.at(-1))];
    }),
);
row("seal+open 1 KiB (MB/s)", ours["seal+open 1024 MB/s"], nodeSealOpen(1024), 2);
row("seal+open 64 KiB (MB/s)", ours["seal+open 65536 MB/s"], nodeSealOpen(65536), 1);
row("handshakes (per s)", ours["accept/s"], nodeAccepts(), 1);

if (process.env.QM_HUB_BIN) await channels();

// Events through 8 relayed clients, and a status call through the relay against /v1/ws.
async function channels() {
  const { startFakeRelay } = await import("../tests/e2e/support/fake_relay.mjs");
  const { startHub } = await import("../tests/e2e/support/hub_process.mjs");
  const { Device, pairingCode } = await import("../tests/e2e/support/hub_device.mjs");
  const { RelayDevice, openSealed } = await import("../tests/e2e/support/relay_client.mjs");
  const { makeBoxKey } = await import("../tests/e2e/support/fake_hub.mjs");
  const EVENTS = 2000;
  const BATCH = 100;
  const root = mkdtempSync(join(tmpdir(), "qm-relay-bench-"));
  const relay = await startFakeRelay({});
  mkdirSync(join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(join(root, "config", "quellmark", "settings.toml"), `[hub.relay]\nenabled = true\nurl = "${relay.url}"\n`);
  const hub = await startHub(root, { make: ["home", "config", "data", "state", "run"] });
  try {
    while (!relay.box) await new Promise((r) => setTimeout(r, 20));
    const { boxKey } = await fetch(`http://${hub.address}/v1/info`).then((r) => r.json());
    const far = await RelayDevice.create(relay.url, hub.box, boxKey, "bench");
    await far.pair(await pairingCode(hub.env));
    const sessions = [];
    for (let i = 0; i < 8; i++) sessions.push(await far.open());
    const local = await Device.create(hub, "desk");
    await local.pair(await pairingCode(hub.env));
    const desk = await local.open();

    // Each mode.set is one conversation.updated event to every session.
    const conversation = (await desk.ok("conversation.new", { title: "bench" })).id;
    // In batches, so that the clients (in this one process, with the relay) keep up: what is
    // measured is delivery, not how a slow reader is cut off.
    const counts = sessions.map(() => ({ delivered: 0 }));
    const start = process.hrtime.bigint();
    for (let sent = 0; sent < EVENTS; sent += BATCH) {
      for (let i = sent; i < sent + BATCH; i++)
        desk.ws.send(JSON.stringify({ type: "call", id: `m${i}`, op: "mode.set", args: { conversation, mode: i % 2 ? "ask" : "watch" } }));
      await desk.next((f) => f.type === "result" && f.id === `m${sent + BATCH - 1}`);
      const head = (await desk.ok("snapshot")).head;
      await Promise.all(sessions.map((s, i) => countEvents(s, head, counts[i])));
    }
    const delivered = counts.reduce((a, c) => a + c.delivered, 0);
    const hubRate = delivered / (Number(process.hrtime.bigint() - start) / 1e9);
    const nodeRate = await nodeBoxRate(relay, openSealed, makeBoxKey, EVENTS);
    row("events to 8 relayed (per s)", hubRate, nodeRate, 1);

    const viaRelay = await p50(() => sessions[0].call("status"));
    const direct = await p50(() => desk.call("status"));
    console.log(`${"status p50 (ms)".padEnd(30)} relay ${viaRelay.toFixed(2)}  /v1/ws ${direct.toFixed(2)}  +${(viaRelay - direct).toFixed(2)} ms (target within 2 ms) ${viaRelay - direct <= 2 ? "ok" : "BELOW"}`);
    for (const s of sessions) s.ws.close();
    desk.ws.close();
  } finally {
    await hub.stop();
    await relay.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

// Counts the session's events up to seq `last` into `count`; a session that fell behind gets a
// gap for some (as any slow client does), which ends the wait when it covers `last`.
async function countEvents(session, last, count) {
  for (;;) {
    const f = await session.next((x) => x.type === "event" || x.type === "gap");
    if (f.type === "event") count.delivered++;
    if ((f.type === "event" ? f.seq : f.head) >= last) return;
  }
}

async function p50(call) {
  const times = [];
  for (let i = 0; i < 200; i++) {
    const t = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[100];
}

// A Node box behind the same relay: it seals an event frame of the same shape to 8 clients.
async function nodeBoxRate(relay, openSealed, makeBoxKey, events) {
  const BATCH = 100;
  const box = await makeBoxKey();
  const { startNodeBox } = await import("./relay_node_box.mjs");
  const node = await startNodeBox(relay.url, box);
  const clients = [];
  for (let i = 0; i < 8; i++) clients.push(await openSealed(relay.url, box.boxId, box.boxKey));
  await node.channelsReady(8);
  const counts = clients.map(() => ({ delivered: 0 }));
  const start = process.hrtime.bigint();
  for (let sent = 0; sent < events; sent += BATCH) {
    for (let i = sent; i < sent + BATCH; i++)
      node.broadcast({
        type: "event",
        seq: i + 1,
        ts: Date.now(),
        conversation: "c_bench000",
        kind: "conversation.updated",
        data: { id: "c_bench000", title: "bench", target: { kind: "claude" }, origin: "web", mode: i % 2 ? "ask" : "watch", state: "idle", created: 1, updated: Date.now() },
      });
    await Promise.all(clients.map((c, i) => countEvents(c, sent + BATCH, counts[i])));
  }
  const rate = counts.reduce((a, c) => a + c.delivered, 0) / (Number(process.hrtime.bigint() - start) / 1e9);
  for (const c of clients) c.ws.close();
  node.close();
  return rate;
}
