// Approvals under load on a real `qm-hub serve`:
//  - fan-out: 200 permission requests through `qm-hub mcp` (the MCP SDK's client, a few processes
//    at once), 8 signed-in WebSocket devices, each approval allowed by one of them picked at
//    random; 10 connections are cut mid-run and resumed from their last sequence number.
//    Reported: request -> "approval.asked" at every device (p50, p95, max; goal p95 <= 1 s), and
//    the checks: every device ends with every approval asked and answered once (0 lost), no
//    approval answered twice and no event delivered twice to a resumed device (0 doubled).
//  - policy round trip: a read allowed at once by the conversation's mode, through `qm-hub mcp`,
//    against an SDK McpServer whose approve tool allows at once after one record made durable
//    (fdatasync) in a file beside the hub's data, same client. Each allowed action is audited
//    durably before the answer goes back, so both sides pay one sync on the same disk; the bare
//    syncs are shown. The goal's peer writes its record over in place, as the hub's checkpointed
//    write-ahead log does: an appended record also pays a commit of the file's size per call,
//    which the hub does not (shown, no goal). The disk's time swings with whatever else writes
//    to it, so the headline has the two sides' calls alternating within each round, where both
//    meet the disk in the same moments (goal: p50 within 1.1x); rounds of each side's calls one
//    after another are shown beside. The CPU time each side's processes spend per round trip
//    (the hub with qm-hub mcp; the SDK server) is shown too: qm-hub mcp watches for the hub's
//    answer awake for up to a millisecond, which counts in it.
// Usage: node hub_approvals_bench.mjs <path of qm-hub> [requests] [rounds]
import { spawn } from 'node:child_process';
import { closeSync, fdatasyncSync, fsyncSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from '../tests/e2e/node_modules/ws/wrapper.mjs';
import { compareCalls, compareRounds, formatRatios, median, smokeOr } from './compare.mjs';
import { benchHome, connect, here, measure } from './mcp_bench_support.mjs';

const hubBin = process.argv[2];
const requests = Number(process.argv[3] ?? smokeOr(200, 10));
const rounds = Number(process.argv[4] ?? smokeOr(300, 10));
const kDevices = 8;
const kCuts = 10;
const kMcpProcesses = 6; // requests in flight at once; the hub refuses beyond 15 waiting
if (!hubBin) {
  console.error('usage: hub_approvals_bench.mjs <qm-hub> [requests] [rounds]');
  process.exit(2);
}

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startHub(env) {
  const child = spawn(hubBin, ['serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /qm-hub listening on (\S+) box (\S+)/.exec(out);
      if (m) resolve({ child, address: m[1], box: m[2] });
    });
    child.once('exit', (code) => reject(new Error(`qm-hub serve ended (${code})`)));
  });
}

function admin(env, ...args) {
  return new Promise((resolve, reject) => {
    const c = spawn(hubBin, ['admin', ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    c.stdout.on('data', (d) => (out += d));
    c.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`admin ${args.join(' ')}: ${code}`))));
  });
}

// One device: paired once, then any number of sessions, each resuming from the last seq seen.
class BenchDevice {
  constructor(hub, index) {
    this.hub = hub;
    this.index = index;
    this.lastSeq = undefined;
    this.seen = new Set(); // seqs
    this.doubled = 0;
    this.gaps = 0;
    this.asked = new Map(); // approval id -> ms when seen
    this.answered = new Map(); // approval id -> count
    this.onAsked = () => {};
  }

  async pair(env) {
    this.keys = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify']);
    const publicKey = b64url(await crypto.subtle.exportKey('raw', this.keys.publicKey));
    const code = /^code  (\S+)   \(valid until /m.exec(await admin(env, 'pair', 'device'))[1];
    const r = await fetch(`http://${this.hub.address}/v1/pair`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code, name: `bench ${this.index}`, kind: 'web', publicKey }),
    });
    const body = await r.json();
    if (r.status !== 200) throw new Error(`pairing: ${JSON.stringify(body)}`);
    this.id = body.device;
  }

  open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://${this.hub.address}/v1/ws`);
      this.ws = ws;
      this.calls = new Map();
      let n = 0;
      // Calls go out only once signed in: a call before the connect frame would end the session.
      let signedIn = false;
      ws.on('error', () => {});
      ws.on('message', async (data) => {
        const f = JSON.parse(data.toString());
        if (f.type === 'hello') {
          const text = `qm-hub/1 connect\n${f.server.boxId}\n${f.nonce}\n${this.id}`;
          const sig = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, this.keys.privateKey, new TextEncoder().encode(text));
          const connect = { type: 'connect', protocol: 1, client: { name: 'bench', version: '1', kind: 'web' }, device: this.id, signature: b64url(sig) };
          if (this.lastSeq !== undefined) connect.lastSeq = this.lastSeq;
          ws.send(JSON.stringify(connect));
        } else if (f.type === 'connected') {
          signedIn = true;
          resolve();
        } else if (f.type === 'gap') {
          this.gaps++;
        } else if (f.type === 'event') {
          if (this.seen.has(f.seq)) this.doubled++;
          this.seen.add(f.seq);
          this.lastSeq = Math.max(this.lastSeq ?? 0, f.seq);
          if (f.kind === 'approval.asked') {
            if (this.asked.has(f.data.id)) this.doubled++;
            else this.asked.set(f.data.id, now());
            this.onAsked(f.data);
          } else if (f.kind === 'approval.answered') {
            this.answered.set(f.data.id, (this.answered.get(f.data.id) ?? 0) + 1);
          }
        } else if (f.type === 'result') {
          this.calls.get(f.id)?.(f);
          this.calls.delete(f.id);
        } else if (f.type === 'error' || f.type === 'bye') {
          reject(new Error(JSON.stringify(f)));
        }
      });
      this.call = (op, args) =>
        new Promise((res) => {
          if (!signedIn || ws.readyState !== WebSocket.OPEN) return res({ ok: false, error: { code: 'cut' } });
          const id = `b${++n}`;
          this.calls.set(id, res);
          ws.send(JSON.stringify({ type: 'call', id, op, args }));
        });
    });
  }

  cut() {
    this.ws.terminate();
    for (const res of this.calls.values()) res({ ok: false, error: { code: 'cut' } });
    this.calls.clear();
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function fanOut(env, hub) {
  const devices = [];
  for (let i = 0; i < kDevices; i++) {
    const d = new BenchDevice(hub, i);
    await d.pair(env);
    await d.open();
    devices.push(d);
  }
  const created = await devices[0].call('conversation.new', { title: 'bench' });
  if (!created.ok) throw new Error(JSON.stringify(created.error));
  const conversation = created.result.id;

  // Each request carries its number in the path, so its approval is found by the summary.
  const sentAt = new Map(); // n -> ms
  const approvalOf = new Map(); // approval id -> n
  let conflicts = 0;
  const failures = [];
  let answersOk = 0;
  const answer = async (d, a) => {
    for (;;) {
      const r = await d.call('approval.answer', { id: a.id, hash: a.hash, allow: true });
      if (r.ok) return void answersOk++;
      if (r.error.code === 'conflict') return void conflicts++;
      if (r.error.code !== 'cut') return void failures.push(`answer ${a.id}: ${JSON.stringify(r.error)}`);
      await sleep(20); // cut mid-call: answered again once the device is back
    }
  };
  for (const d of devices) {
    d.onAsked = (a) => {
      const m = /\/qm-bench\/(\d+)/.exec(a.summary);
      if (m) approvalOf.set(a.id, Number(m[1]));
      // One device picked at random answers each approval.
      if (pickOf(a.id) === d.index) answer(d, a);
    };
  }
  const picks = new Map();
  function pickOf(id) {
    if (!picks.has(id)) picks.set(id, Math.floor(Math.random() * kDevices));
    return picks.get(id);
  }

  const clients = [];
  for (let i = 0; i < kMcpProcesses; i++) clients.push(await connect(hubBin, ['mcp', '--conversation', conversation], env));

  let next = 0;
  let refusedByHub = 0;
  const started = now();
  const worker = async (client) => {
    while (next < requests) {
      const n = next++;
      sentAt.set(n, now());
      const r = await client.callTool({ name: 'approve', arguments: { tool_name: 'Write', input: { file_path: `/tmp/qm-bench/${n}`, content: 'x' } } });
      const verdict = JSON.parse(r.content[0].text);
      if (verdict.behavior !== 'allow') refusedByHub++;
    }
  };
  // Ten cuts spread over the run, each resumed after a short pause.
  const cutter = (async () => {
    for (let i = 0; i < kCuts; i++) {
      await sleep(150 + Math.random() * 250);
      const d = devices[Math.floor(Math.random() * kDevices)];
      d.cut();
      await sleep(50 + Math.random() * 100);
      await d.open();
    }
  })();
  await Promise.all([...clients.map(worker), cutter]);
  const seconds = (now() - started) / 1000;
  // Let the last events reach every device.
  await sleep(1000);
  for (const c of clients) await c.close();

  const latencies = [];
  for (const d of devices)
    for (const [id, at] of d.asked) {
      const n = approvalOf.get(id);
      if (n !== undefined) latencies.push(at - sentAt.get(n));
    }
  latencies.sort((a, b) => a - b);
  const ids = [...approvalOf.keys()];
  let lost = 0;
  let doubled = 0;
  for (const d of devices) {
    for (const id of ids) {
      if (!d.asked.has(id)) lost++;
      const times = d.answered.get(id) ?? 0;
      if (times === 0) lost++;
      if (times > 1) doubled += times - 1;
    }
    doubled += d.doubled;
  }
  const gaps = devices.reduce((s, d) => s + d.gaps, 0);
  console.log(`fan-out: ${requests} requests, ${kDevices} devices, ${kCuts} cuts, ${seconds.toFixed(2)} s`);
  console.log(`  request -> approval.asked at a device: p50 ${percentile(latencies, 0.5).toFixed(1)} ms   p95 ${percentile(latencies, 0.95).toFixed(1)} ms   max ${latencies[latencies.length - 1].toFixed(1)} ms   (goal p95 <= 1000 ms)`);
  console.log(`  approvals seen ${ids.length}/${requests}; answers accepted ${answersOk}; repeated after a cut ${conflicts}; not allowed ${refusedByHub}; gaps ${gaps}`);
  console.log(`  lost ${lost}   doubled ${doubled}   (goal 0 and 0)`);
  for (const f of failures) console.log(`  failed: ${f}`);
  for (const d of devices) d.ws.close();
  return { p95: percentile(latencies, 0.95), lost, doubled };
}

// One 4 KiB record made durable with fdatasync, appended or written over in place as the SDK
// side's two forms do: p50 in µs.
function durableWrite(dir, rounds, inPlace) {
  const fd = openSync(join(dir, 'sync-probe'), 'w', 0o600);
  const block = Buffer.alloc(4096, 1);
  const times = new Float64Array(rounds);
  try {
    if (inPlace) {
      for (let i = 0; i < 1000; i++) writeSync(fd, block);
      fsyncSync(fd);
    }
    for (let i = 0; i < rounds; i++) {
      if (inPlace) writeSync(fd, block, 0, block.length, (i % 1000) * block.length);
      else writeSync(fd, block);
      const t0 = process.hrtime.bigint();
      fdatasyncSync(fd);
      times[i] = Number(process.hrtime.bigint() - t0) / 1e3;
    }
  } finally {
    closeSync(fd);
  }
  times.sort();
  return times[rounds >> 1];
}

// CPU time in ns that the processes have run so far, all their threads together (a thread that
// has ended no longer counts; the servers' threads here live through a round).
function cpuNs(pids) {
  let ns = 0;
  for (const pid of pids) {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      try {
        ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        // ended between the listing and the read
      }
    }
  }
  return ns;
}

// One round of `measure` that also gives the CPU time of `pids` per round trip, in µs.
async function measureWithCpu(label, call, pids) {
  const before = cpuNs(pids);
  const r = await measure(label, call, rounds, 20);
  return { p50: r.p50, cpu: (cpuNs(pids) - before) / 1e3 / (rounds + 20) };
}

// One call's time in µs.
const timed = (call) => async () => {
  const t0 = process.hrtime.bigint();
  await call();
  return Number(process.hrtime.bigint() - t0) / 1e3;
};

const readCall = (client) => () =>
  client.callTool({ name: 'approve', arguments: { tool_name: 'Read', input: { file_path: '/etc/hostname' } } });

async function main() {
  const { home, env: xdg } = benchHome('qm-approvals-bench-');
  const env = { PATH: process.env.PATH, QM_NO_JOURNAL: '1', ...xdg };
  for (const d of ['config/quellmark', 'data', 'state', 'run']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
  // Eight devices pair in one run.
  writeFileSync(join(home, 'config', 'quellmark', 'settings.toml'), '[hub.limits]\npair_attempts_per_hour = 60\n');
  const hub = await startHub(env);
  try {
    const fan = await fanOut(env, hub);

    // A conversation of its own, so the fan-out's leftovers do not count.
    const d = new BenchDevice(hub, 99);
    await d.pair(env);
    await d.open();
    const c = await d.call('conversation.new', { title: 'policy' });
    const qm = await connect(hubBin, ['mcp', '--conversation', c.result.id], env);
    const first = JSON.parse((await qm.callTool({ name: 'approve', arguments: { tool_name: 'Read', input: { file_path: '/etc/hostname' } } })).content[0].text);
    if (first.behavior !== 'allow') throw new Error(`a read was not allowed at once: ${JSON.stringify(first)}`);
    // Node's compiler warms the SDK side over its first thousand calls, and as many take the
    // hub's audit log past its first checkpoint, after which its write-ahead log is written over
    // in place; both sides warm first.
    for (let i = 0; i < 1000; i++) await readCall(qm)();
    const ourPids = [hub.child.pid, qm.transport.pid];
    // The peer's record written over in place (the goal's comparison), then appended.
    for (const form of ['in-place', 'append']) {
      const sdk = await connect(process.execPath, [join(here, 'approvals_sdk_server.cjs'), join(home, 'data', `sdk-audit-${form}`), form], env);
      for (let i = 0; i < 1000; i++) await readCall(sdk)();
      const cpu = { ours: [], peer: [] };
      const peerPids = [sdk.transport.pid];
      const policy = await compareRounds(
        6,
        async () => {
          const r = await measureWithCpu('qm-hub mcp approve (policy)', readCall(qm), ourPids);
          cpu.ours.push(r.cpu);
          return r.p50;
        },
        async () => {
          const r = await measureWithCpu(`SDK approve + fdatasync (${form})`, readCall(sdk), peerPids);
          cpu.peer.push(r.cpu);
          return r.p50;
        },
      );
      const byCall = await compareCalls(6, rounds, timed(readCall(qm)), timed(readCall(sdk)));
      await sdk.close();
      const goal = form === 'in-place' ? '<= 1.10' : 'shown, no goal';
      console.log(formatRatios(`policy round trip against the SDK's record ${form}, call by call (p50 of each round)`, byCall, goal, 'us'));
      console.log(formatRatios(`  the same in rounds of each side's calls one after another`, policy, 'shown, no goal', 'us'));
      console.log(`  CPU per round trip (median of the rounds): qm-hub serve + qm-hub mcp ${median(cpu.ours).toFixed(1)} us, SDK server ${median(cpu.peer).toFixed(1)} us`);
    }
    await qm.close();
    d.ws.close();
    const appended = durableWrite(home, rounds, false);
    const overwritten = durableWrite(home, rounds, true);
    console.log(`  each allowed action waits for one durable audit write; fdatasync of a 4 KiB record on this file system: p50 ${appended.toFixed(1)} us appended, ${overwritten.toFixed(1)} us written over in place`);
    if (fan.lost || fan.doubled) process.exitCode = 1;
  } finally {
    hub.child.kill('SIGTERM');
    await new Promise((r) => hub.child.once('exit', r));
    rmSync(home, { recursive: true, force: true });
  }
}

await main();
