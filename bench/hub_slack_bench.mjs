// The Slack channel of a real `qm-hub serve` against the stand-in Slack
// (tests/e2e/support/fake_slack.mjs), in one run:
// - acknowledgements: envelopes pushed one at a time over Socket Mode, each timed from its send to
//   its acknowledgement, alternating between the hub's connection and that of a Node `ws` client
//   in a process of its own (slack_node_ack_client.mjs), both open on the same fake at once: in
//   each round the two take turns envelope by envelope (hub first, then Node first in the next
//   round), so a busy moment of the machine falls on both alike. Goal: the hub's p99 within 2 ms
//   of Node's; each round's p99 of both and their gap, min / median / max over the rounds.
// - streaming: an answer streamed at 100 deltas a second costs one post and at most one edit per
//   1.2 s (the final answer's edit comes on top).
// Usage: node hub_slack_bench.mjs <path of qm-hub> [envelopes per side] [rounds]
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { median, smoke, smokeOr } from './compare.mjs';
import { startFakeSlack } from '../tests/e2e/support/fake_slack.mjs';

const hubBin = process.argv[2];
const envelopes = Number(process.argv[3] ?? smokeOr(1000, 20));
const rounds = smoke ? 1 : Math.max(5, Number(process.argv[4] ?? 5));
if (!hubBin) {
  console.error('usage: hub_slack_bench.mjs <qm-hub> [envelopes per side] [rounds]');
  process.exit(2);
}
process.env.QM_HUB_BIN = hubBin;
const { startClaudeHub } = await import('../tests/e2e/support/claude_cli.mjs');
const { adminRequest } = await import('../tests/e2e/support/hub_device.mjs');

const APP = 'xapp-bench';
const BOT = 'xoxb-bench';
const STREAM_SECONDS = smokeOr(6, 1);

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

// One envelope to one socket only, timed by the fake from its send to its acknowledgement, as its
// own push does for every socket.
async function acknowledged(slack, ws, i) {
  const before = slack.acks.length;
  const id = `bench-${i}`;
  slack.sent.set(id, performance.now());
  ws.send(JSON.stringify({ envelope_id: id, type: 'bench_only', payload: { i } }));
  await until('an acknowledgement', () => slack.acks.length > before, 10000);
  const ack = slack.acks[slack.acks.length - 1];
  if (ack.id !== id) throw new Error(`acknowledged ${ack.id}, not ${id}`);
  return ack.ms;
}

// The Node client's process, on the fake's Socket Mode URL; its socket is the one that opens.
async function startNodeClient(slack) {
  const before = new Set(slack.sockets);
  const script = fileURLToPath(new URL('./slack_node_ack_client.mjs', import.meta.url));
  const child = spawn(process.execPath, [script, `ws://127.0.0.1:${slack.port}/link?ticket=node`], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    child.once('exit', (code) => reject(new Error(`the Node client ended (${code})`)));
  });
  const socket = await until('the Node client\'s socket', () => [...slack.sockets].find((w) => !before.has(w)));
  return { child, socket };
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

  // Acknowledgements, the hub's connection and the Node client's taking turns.
  if (slack.sockets.size !== 1) throw new Error(`the hub holds ${slack.sockets.size} sockets, not one`);
  const hubSocket = [...slack.sockets][0];
  const node = await startNodeClient(slack);
  try {
    const perRound = Math.max(1, Math.floor(envelopes / rounds));
    const all = { hub: [], node: [] };
    const p99s = { hub: [], node: [] };
    let n = 0;
    for (let r = 0; r < rounds; r++) {
      const hubTimes = [];
      const nodeTimes = [];
      for (let i = 0; i < perRound; i++) {
        if ((r + i) % 2 === 0) {
          hubTimes.push(await acknowledged(slack, hubSocket, n++));
          nodeTimes.push(await acknowledged(slack, node.socket, n++));
        } else {
          nodeTimes.push(await acknowledged(slack, node.socket, n++));
          hubTimes.push(await acknowledged(slack, hubSocket, n++));
        }
      }
      p99s.hub.push(percentile([...hubTimes].sort((a, b) => a - b), 99));
      p99s.node.push(percentile([...nodeTimes].sort((a, b) => a - b), 99));
      all.hub.push(...hubTimes);
      all.node.push(...nodeTimes);
    }
    summary('hub (Socket Mode)', all.hub);
    summary('Node ws client (own process)', all.node);
    const gaps = p99s.hub.map((h, i) => h - p99s.node[i]);
    const ratios = p99s.hub.map((h, i) => h / p99s.node[i]);
    const mmm = (xs, d) => `${Math.min(...xs).toFixed(d)} / ${median(xs).toFixed(d)} / ${Math.max(...xs).toFixed(d)}`;
    console.log(
      `acknowledgements, ${rounds} rounds of ${perRound} envelopes per side taking turns (load ${loadavg()[0].toFixed(2)}): ` +
        `p99 gap hub - Node min / median / max ${mmm(gaps, 3)} ms (goal <= 2 ms): ${median(gaps) <= 2 ? 'met' : 'MISSED'}; ` +
        `p99 ratio ${mmm(ratios, 2)}`,
    );
  } finally {
    node.child.stdin.end();
    if (node.child.exitCode === null) await new Promise((r) => node.child.once('exit', r));
  }
} finally {
  await hub?.stop();
  await api?.close?.();
  await slack.close();
  await rm(root, { recursive: true, force: true });
}
