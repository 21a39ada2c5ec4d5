// The Slack channel of a real `qm-hub serve` against the stand-in Slack
// (tests/e2e/support/fake_slack.mjs), in one run:
// - acknowledgements: envelopes pushed one at a time over Socket Mode, each timed from its send to
//   its acknowledgement; then the hub is cut off and a Node `ws` client acknowledges the same
//   envelopes on its own connection to the same fake. Goal: the hub's p99 within 2 ms of Node's.
// - streaming: an answer streamed at 100 deltas a second costs one post and at most one edit per
//   1.2 s (the final answer's edit comes on top).
// Usage: node hub_slack_bench.mjs <path of qm-hub> [envelopes]
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../tests/e2e/node_modules/ws/wrapper.mjs';
import { startFakeSlack } from '../tests/e2e/support/fake_slack.mjs';

const hubBin = process.argv[2];
const envelopes = Number(process.argv[3] ?? 1000);
if (!hubBin) {
  console.error('usage: hub_slack_bench.mjs <qm-hub> [envelopes]');
  process.exit(2);
}
process.env.QM_HUB_BIN = hubBin;
const { startClaudeHub } = await import('../tests/e2e/support/claude_cli.mjs');
const { admin, adminRequest } = await import('../tests/e2e/support/hub_device.mjs');

const APP = 'xapp-bench';
const BOT = 'xoxb-bench';
const STREAM_SECONDS = 6;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
function summary(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const s = { p50: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted[sorted.length - 1] };
  console.log(`${name.padEnd(28)} p50 ${s.p50.toFixed(3)} ms   p99 ${s.p99.toFixed(3)} ms   max ${s.max.toFixed(3)} ms`);
  return s;
}
async function until(what, check, limit = 60000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`not within ${limit} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Pushes `n` envelopes one at a time, each after the previous one's acknowledgement.
async function acknowledgements(slack, n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const before = slack.acks.length;
    slack.push({ type: 'bench_only', payload: { i } });
    await until('an acknowledgement', () => slack.acks.length > before, 10000);
    times.push(slack.acks[slack.acks.length - 1].ms);
  }
  return times;
}

const slack = await startFakeSlack({ appToken: APP, botToken: BOT });
const root = await mkdtemp(path.join(os.tmpdir(), 'qm-slack-bench-'));
let hub;
let api;
try {
  const respond = () => ({ text: 'x'.repeat(STREAM_SECONDS * 100), chunks: STREAM_SECONDS * 100, chunkDelayMs: 10 });
  const settings =
    `\n[hub.limits]\nmessages_per_minute = 100000\n[hub.slack]\nenabled = true\n` +
    `app_token_ref = "env:QM_BENCH_SLACK_APP"\nbot_token_ref = "env:QM_BENCH_SLACK_BOT"\n` +
    `api_base = "http://127.0.0.1:${slack.port}/api"\n`;
  ({ api, hub } = await startClaudeHub(root, respond, settings, { QM_BENCH_SLACK_APP: APP, QM_BENCH_SLACK_BOT: BOT }));
  const status = async () => (await adminRequest(hub.env, { cmd: 'status' })).data.channels.slack;
  await until('connected', async () => (await status()) === 'connected (Socket Mode)');

  // Streaming: one paired owner, one answer.
  const offer = await adminRequest(hub.env, { cmd: 'pair-new', kind: 'chat', channel: 'slack', scope: null });
  slack.dm('U1', `pair ${offer.data.code}`);
  await until('paired', () => slack.calls.some((c) => c.method === 'chat.postMessage'));
  const from = slack.calls.length;
  slack.dm('U1', 'stream please');
  const final = 'x'.repeat(STREAM_SECONDS * 100);
  await until('the final answer', () => slack.calls.slice(from).some((c) => c.body?.text === final), 120000);
  const calls = slack.calls.slice(from);
  const posts = calls.filter((c) => c.method === 'chat.postMessage');
  const edits = calls.filter((c) => c.method === 'chat.update');
  const first = posts[0]?.at ?? 0;
  const last = edits.length ? edits[edits.length - 1].at : first;
  const allowed = Math.floor((last - first) / 1200) + 1;
  console.log(
    `streaming: ${posts.length} post(s), ${edits.length} edit(s) over ${((last - first) / 1000).toFixed(1)} s ` +
      `(goal: 1 post, at most ${allowed} edits): ${posts.length === 1 && edits.length <= allowed ? 'met' : 'MISSED'}`,
  );

  // Acknowledgements through the hub, then through a Node client on the same fake.
  const viaHub = summary('hub (Socket Mode)', await acknowledgements(slack, envelopes));
  await admin(hub.env, 'cut');
  await until('the hub gone from the socket', () => slack.sockets.size === 0);
  const ws = new WebSocket(`ws://127.0.0.1:${slack.port}/link?ticket=node`);
  ws.on('message', (data) => {
    const id = JSON.parse(data.toString()).envelope_id;
    if (id !== undefined) ws.send(JSON.stringify({ envelope_id: id }));
  });
  await new Promise((r) => ws.once('open', r));
  const viaNode = summary('Node ws client', await acknowledgements(slack, envelopes));
  ws.close();
  const gap = viaHub.p99 - viaNode.p99;
  console.log(`p99 gap: ${gap.toFixed(3)} ms (goal <= 2 ms): ${gap <= 2 ? 'met' : 'MISSED'}`);
} finally {
  await hub?.stop();
  await api?.close?.();
  await slack.close();
  await rm(root, { recursive: true, force: true });
}
