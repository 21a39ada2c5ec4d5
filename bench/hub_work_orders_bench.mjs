// Messages to a running work order on a real `qm-hub serve`, against the stand-in gateway
// (tests/e2e/support/fake_ploverd.mjs): each message is timed from a signed-in device's
// "message.send" to the gateway receiving its "submit". Next to it, in the same run, a Node `ws`
// client sends the same submit frame straight to the gateway. Goals: the hub's p50 at most 5 ms
// above the direct client's, and its p99 under 250 ms (the loop's read wait, which a queued
// request must not sit out).
// Usage: node hub_work_orders_bench.mjs <path of qm-hub> [messages]
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../tests/e2e/node_modules/ws/wrapper.mjs';
import { startFakePloverd } from '../tests/e2e/support/fake_ploverd.mjs';

const hubBin = process.argv[2];
const messages = Number(process.argv[3] ?? 200);
if (!hubBin) {
  console.error('usage: hub_work_orders_bench.mjs <qm-hub> [messages]');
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

  const viaHub = [];
  const straight = [];
  for (let i = 0; i < messages; i++) {
    // Alternated, so that both see the same machine.
    const text = `message ${i}`;
    let t0 = now();
    await s.ok('message.send', { conversation: order.id, text });
    viaHub.push((await received(text)) - t0);

    const same = `direct ${i}`;
    t0 = now();
    direct.send(
      JSON.stringify({
        type: 'call',
        id: `d${i}`,
        op: 'submit',
        args: { content: same, requestId: 'req_bench000', whenBusy: 'followUp', id: 'run_1' },
        idempotencyKey: `${order.id}:submit:AAAAAAAA`,
      }),
    );
    straight.push((await received(same)) - t0);
  }
  direct.close();
  s.ws.close();

  console.log(`${messages} messages to a running work order`);
  const a = summary('message.send -> submit', viaHub);
  const b = summary('Node ws client -> submit', straight);
  const over = a.p50 - b.p50;
  console.log(`p50 above the direct client: ${over.toFixed(2)} ms (goal <= 5 ms): ${over <= 5 ? 'met' : 'MISSED'}`);
  console.log(`p99 through the hub: ${a.p99.toFixed(2)} ms (goal < 250 ms): ${a.p99 < 250 ? 'met' : 'MISSED'}`);
} finally {
  await hub?.stop();
  await gateway.close();
  await rm(root, { recursive: true, force: true });
}
