// Messages to a running work order on a real `qm-hub serve`, against the stand-in gateway
// (tests/e2e/support/fake_ploverd.mjs): each message is timed from a signed-in device's
// "message.send" to both its answer and the gateway receiving its "submit". The peer, in the same
// run, is a Node process (work_order_node_peer.mjs) that does the same durable minimum: it takes
// the same call over WebSocket, makes the message durable (written, fdatasync) before it forwards
// the submit, and answers. The floor beside it, a Node `ws` client sending the submit frame
// straight to the gateway, does none of that work and is shown only. The three take turns message
// by message (the order turning each round), in rounds whose p50 and p99 give the ratio against
// the peer. Goals: the hub's p50 at most 5 ms above the peer's, and its p99 under 250 ms (the
// loop's read wait, which a queued request must not sit out).
// Usage: node hub_work_orders_bench.mjs <path of qm-hub> [messages per side] [rounds]
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from '../tests/e2e/node_modules/ws/wrapper.mjs';
import { median, smoke, smokeOr } from './compare.mjs';
import { startFakePloverd } from '../tests/e2e/support/fake_ploverd.mjs';

const hubBin = process.argv[2];
const messages = Number(process.argv[3] ?? smokeOr(200, 10));
const rounds = smoke ? 1 : Math.max(5, Number(process.argv[4] ?? 5));
if (!hubBin) {
  console.error('usage: hub_work_orders_bench.mjs <qm-hub> [messages per side] [rounds]');
  process.exit(2);
}
// The hub helpers read the program's path when they are loaded.
process.env.QM_HUB_BIN = hubBin;
const { startHub } = await import('../tests/e2e/support/hub_process.mjs');
const { Device, pairingCode } = await import('../tests/e2e/support/hub_device.mjs');
const TOKEN = 'bench-token';
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms

// When the gateway received each submit, by its content.
const arrived = new Map();
const waiting = new Map();
const gateway = await startFakePloverd({
  token: TOKEN,
  log: (line) => {
    if (!line.startsWith('IN ')) return;
    const frame = JSON.parse(line.slice(3));
    if (frame.type !== 'call' || frame.op !== 'submit') return;
    const at = now();
    arrived.set(frame.args.content, at);
    waiting.get(frame.args.content)?.(at);
  },
});
const received = (content) =>
  arrived.has(content) ? Promise.resolve(arrived.get(content)) : new Promise((r) => waiting.set(content, r));

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
function summary(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const s = { p50: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted[sorted.length - 1] };
  console.log(`${name.padEnd(28)} p50 ${s.p50.toFixed(2)} ms   p99 ${s.p99.toFixed(2)} ms   max ${s.max.toFixed(2)} ms`);
  return s;
}

const root = await mkdtemp(path.join(os.tmpdir(), 'qm-work-orders-bench-'));
let hub;
let peer;
try {
  await mkdir(path.join(root, 'config', 'quellmark'), { recursive: true, mode: 0o700 });
  await writeFile(
    path.join(root, 'config', 'quellmark', 'settings.toml'),
    `version = 1\n\n[hub.limits]\nmessages_per_minute = 100000\n\n[hub.ploverd]\nenabled = true\n` +
      `url = "ws://127.0.0.1:${gateway.port}/ws"\ntoken_ref = "env:QM_BENCH_PLOVERD_TOKEN"\n`,
  );
  hub = await startHub(root, {
    inherit: false,
    make: ['home', 'config', 'data', 'state', 'run'],
    extra: { QM_BENCH_PLOVERD_TOKEN: TOKEN },
  });
  const device = await Device.create(hub, 'bench');
  await device.pair(await pairingCode(hub.env));
  const s = await device.open();
  const order = await s.ok('conversation.new', { target: 'ploverd', title: 'bench order' });
  // The first message starts the run and the connection; not timed.
  await s.ok('message.send', { conversation: order.id, text: 'warm-up' });
  await received('warm-up');

  // The direct client: hello once, then the same frame the hub sends.
  const direct = new WebSocket(`ws://127.0.0.1:${gateway.port}/ws`);
  await new Promise((resolve, reject) => {
    direct.once('open', resolve);
    direct.once('error', reject);
  });
  direct.send(JSON.stringify({ type: 'connect', protocol: 1, token: TOKEN, client: { name: 'bench', version: '0', kind: 'cli' } }));

  // The durable peer in its own process, and a connection to it like the device's to the hub.
  peer = spawn(
    process.execPath,
    [fileURLToPath(new URL('./work_order_node_peer.mjs', import.meta.url)), `ws://127.0.0.1:${gateway.port}/ws`, TOKEN, path.join(root, 'peer-messages')],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const peerPort = await new Promise((resolve, reject) => {
    peer.stdout.on('data', (d) => {
      const m = /listening (\d+)/.exec(d.toString());
      if (m) resolve(Number(m[1]));
    });
    peer.once('exit', (code) => reject(new Error(`the Node peer ended (${code})`)));
  });
  const toPeer = new WebSocket(`ws://127.0.0.1:${peerPort}`);
  await new Promise((resolve, reject) => {
    toPeer.once('open', resolve);
    toPeer.once('error', reject);
  });
  const peerAnswers = new Map();
  toPeer.on('message', (data) => {
    const f = JSON.parse(data.toString());
    peerAnswers.get(f.id)?.(f);
  });
  const peerCall = (id, args) =>
    new Promise((resolve, reject) => {
      peerAnswers.set(id, (f) => (f.ok ? resolve() : reject(new Error(`the peer refused ${id}`))));
      toPeer.send(JSON.stringify({ type: 'call', id, op: 'message.send', args }));
    });
  await peerCall('warm', { conversation: order.id, text: 'peer warm-up' });
  await received('peer warm-up');

  // Each side's time: from the call to both its answer and the gateway's submit.
  let n = 0;
  const sides = {
    hub: async () => {
      const text = `message ${n++}`;
      const t0 = now();
      await s.ok('message.send', { conversation: order.id, text });
      return Math.max(now(), await received(text)) - t0;
    },
    peer: async () => {
      const text = `peer ${n++}`;
      const t0 = now();
      await peerCall(`c${n}`, { conversation: order.id, text });
      return Math.max(now(), await received(text)) - t0;
    },
    floor: async () => {
      const same = `direct ${n++}`;
      const t0 = now();
      direct.send(
        JSON.stringify({
          type: 'call',
          id: `d${n}`,
          op: 'submit',
          args: { content: same, requestId: 'req_bench000', whenBusy: 'followUp', id: 'run_1' },
          idempotencyKey: `${order.id}:submit:AAAAAAAA`,
        }),
      );
      return (await received(same)) - t0;
    },
  };
  const orders = [['hub', 'peer', 'floor'], ['peer', 'floor', 'hub'], ['floor', 'hub', 'peer']];
  const perRound = Math.max(1, Math.floor(messages / rounds));
  const all = { hub: [], peer: [], floor: [] };
  const p50 = { hub: [], peer: [] };
  const p99 = { hub: [], peer: [] };
  for (let r = 0; r < rounds; r++) {
    const times = { hub: [], peer: [], floor: [] };
    for (let i = 0; i < perRound; i++) for (const side of orders[(r + i) % 3]) times[side].push(await sides[side]());
    for (const side of ['hub', 'peer']) {
      const sorted = [...times[side]].sort((a, b) => a - b);
      p50[side].push(percentile(sorted, 50));
      p99[side].push(percentile(sorted, 99));
    }
    for (const side of Object.keys(all)) all[side].push(...times[side]);
  }
  direct.close();
  toPeer.close();
  s.ws.close();

  console.log(`${rounds} rounds of ${perRound} messages per side to a running work order (load ${os.loadavg()[0].toFixed(2)})`);
  const a = summary('message.send -> submit', all.hub);
  summary('Node durable peer -> submit', all.peer);
  summary('floor: ws client -> submit', all.floor);
  const mmm = (xs) => `${Math.min(...xs).toFixed(2)} / ${median(xs).toFixed(2)} / ${Math.max(...xs).toFixed(2)}`;
  const r50 = p50.hub.map((h, i) => h / p50.peer[i]);
  const r99 = p99.hub.map((h, i) => h / p99.peer[i]);
  const over = p50.hub.map((h, i) => h - p50.peer[i]);
  console.log(`p50 hub / Node durable peer, min / median / max over the rounds: ${mmm(r50)}`);
  console.log(`p50 hub - Node durable peer: ${mmm(over)} ms (goal <= 5 ms): ${median(over) <= 5 ? 'met' : 'MISSED'}`);
  console.log(`p99 hub / Node durable peer, min / median / max over the rounds: ${mmm(r99)} (shown, no goal)`);
  console.log(`p99 through the hub: ${a.p99.toFixed(2)} ms (goal < 250 ms): ${a.p99 < 250 ? 'met' : 'MISSED'}`);
} finally {
  if (peer && peer.exitCode === null) {
    peer.stdin.end();
    await new Promise((r) => peer.once('exit', r));
  }
  await hub?.stop();
  await gateway.close();
  await rm(root, { recursive: true, force: true });
}
