// Event fan-out of the hub against a Node `ws` server that corks its writes, doing the same emit
// and fan-out: 63 signed-in WebSocket clients that read everything plus one that signs in and
// then never reads (the listener's cap is 64 connections). Each server runs in its own process and
// emits the same event frames from its own side, sleeping until each steady event is due (its
// wake counts among the server's context switches, as a real source of events would); the clients
// (the `ws` package) run in four threads of this process, the same for both.
// Where the machine has at least four processors the readers run on processors of their own (the
// second half of those this process may use) and each server on the first half, so that the
// readers neither feed a server's view of how busy its processors are nor share the scheduler's
// queue its latency is read from; --readers-shared puts everything on every processor,
// --readers-apart asks for the split on a smaller machine.
// Rounds alternate the order of the two servers (A B, B A, A B, ...), and every figure is timed to
// delivery in the clients' handlers, per condition:
//  - 1,000 events/s, and a low rate of a few events a second (where an event waits out whatever
//    window a server gathers in): delivery latency p50/p99 over every frame of the phase however
//    late it comes (each event names its phase; the warm-up's frames are never timed), the
//    readers' own wake-up delay (how late a 1 ms timer of theirs fires during the phase: the floor
//    any server's latency stands on), the server's processor time per event and its context
//    switches per event (all its threads, and the hub's by thread name);
//  - a burst: frames per second delivered to the 63 readers, timed to the last frame or gap that
//    arrived; a burst in which a reader was sent a gap in place of frames is incomplete, and fails
//    the burst's goal (a reader that keeps up with the burst's average rate is never cut off);
//  - the server's resident memory after the steady phase, after the burst and a few seconds
//    later with the stalled client still stalled.
// Context switches are counted apart: voluntary (the server chose to wait) and involuntary (the
// scheduler took its processor away). Prints each round with the 1-minute load at its start, then
// min / median / max of each ratio hub / node, and the goals read at the median of the rounds at
// load <= 8: processor time per event at most 0.7x Node's, p99 at most 0.8x Node's, no round's
// p99 above 20 ms, every burst whole.
// Usage: node hub_fanout_bench.mjs <qm_hub_fanout_server> [steady events, default 5000]
//          [rounds, default 12] [--readers-apart | --readers-shared]
import { execFileSync, spawn } from "node:child_process";
import { createPrivateKey, sign } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";
import WebSocket, { WebSocketServer } from "../tests/e2e/node_modules/ws/wrapper.mjs";
import { smoke, smokeOr } from "./compare.mjs";

const READERS = 63;
// The readers are spread over a few threads, as many browsers would be: on one thread, 63 of them
// reading the same event one after another made the clients' own queue most of the latency.
const READER_THREADS = 4;
const BURST = smokeOr(20000, 2000);
// The conditions of the steady phase: events a second and how many (the first one's count is the
// command line's).
const RATE = 1000;
const LOW_RATE = 5;
const LOW_COUNT = smokeOr(30, 3);
// A burst's end: the server has emitted all and no frame or gap has arrived for this long (a
// reader starved on a busy machine may pause for a while), or the limit passed.
const BURST_QUIET_US = 2e6;
const BURST_LIMIT_US = 60e6;
// A steady phase ends when every reader has each of its frames or a gap; a frame still missing
// this long after the server emitted the last is counted lost.
const STEADY_LIMIT_US = 30e6;
// The phases that events name: the warm-up's are never timed.
const WARM_UP = 1;
const PHASE_BURST = 9;
// Goals, read at the median of the rounds at load <= 8.
const CALM_LOAD = 8;
const GOAL_CPU = 0.7;
const GOAL_P99 = 0.8;
const GOAL_P99_MS = 20;

const nowUs = () => Number(process.hrtime.bigint() / 1000n); // CLOCK_MONOTONIC, as the hub's steady clock

// The Node server: a hello, a "connected" answer to any first frame, then each event encoded once
// and sent to every signed-in client. Same commands on standard input as the hub's bench server.
function serveNode() {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/v1/ws", maxPayload: 1048576 });
  const live = new Set();
  wss.on("connection", (ws) => {
    ws.send(JSON.stringify({ type: "hello", protocol: 1, nonce: "n".repeat(43) }));
    ws.once("message", () => {
      ws.send(JSON.stringify({ type: "connected", epoch: "e", head: seq, resumed: "live" }));
      live.add(ws);
    });
    ws.on("close", () => live.delete(ws));
  });
  let seq = 0;
  const pad = "p".repeat(120);
  const emit = (ph) => {
    seq++;
    const frame = Buffer.from(
      JSON.stringify({ type: "event", seq, ts: Date.now(), kind: "status", data: { t: nowUs(), ph, pad } }),
    );
    for (const c of live) c.send(frame, { binary: false });
  };
  // Writes gathered per turn of the loop: every socket is corked while a batch of events is sent
  // and uncorked once, so a batch leaves in one write per client.
  const corked = (fn) => {
    const socks = [...live].map((c) => c._socket);
    for (const s of socks) s.cork();
    fn();
    for (const s of socks) s.uncork();
  };
  let lines = "";
  const queue = [];
  let busy = false;
  const run = async () => {
    if (busy) return;
    busy = true;
    while (queue.length) {
      const [what, a, b, c] = queue.shift().split(" ");
      if (what === "steady") {
        const step = 1e6 / Number(a);
        const ph = Number(c ?? 0);
        let next = nowUs();
        for (let i = 0; i < Number(b); ) {
          // Sleeps until the next event is due, as the hub's emitter does, rather than spinning on
          // the loop, which would bill a core to the server and hide its sleeps. A timer wakes late
          // by up to a millisecond: whatever is due by then is emitted at once, in one cork.
          const wait = next - nowUs();
          if (wait > 0) await new Promise((r) => setTimeout(r, wait / 1000));
          corked(() => {
            for (; i < Number(b) && nowUs() >= next; i++) {
              emit(ph);
              next += step;
            }
          });
        }
      } else if (what === "burst") {
        // One batch per turn, so the writes of a batch leave while the next is made.
        const BATCH = 64;
        const ph = Number(b ?? 0);
        for (let i = 0; i < Number(a); i += BATCH) {
          corked(() => {
            for (let j = i; j < Math.min(Number(a), i + BATCH); j++) emit(ph);
          });
          await new Promise((r) => setImmediate(r));
        }
      }
      process.stdout.write("done\n");
    }
    busy = false;
  };
  process.stdin.on("data", (d) => {
    lines += d;
    let nl;
    while ((nl = lines.indexOf("\n")) >= 0) {
      queue.push(lines.slice(0, nl));
      lines = lines.slice(nl + 1);
    }
    run();
  });
  process.stdin.on("end", () => process.exit(0));
  wss.on("listening", () => process.stdout.write(`box none\nlistening ${wss.address().port}\n`));
}

const device = (id, pkcs8) => ({ id, pkcs8, key: createPrivateKey({ key: Buffer.from(pkcs8, "base64url"), format: "der", type: "pkcs8" }) });

// `cpus`: the processors the server may run on (a taskset list), or every one.
function start(cmd, args, cpus) {
  const child = cpus ? spawn("taskset", ["-c", cpus, cmd, ...args], { stdio: ["pipe", "pipe", "inherit"] }) : spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"] });
  const info = { box: null, devices: [], port: 0 };
  let out = "";
  const waiters = [];
  child.stdout.on("data", (d) => {
    out += d;
    let nl;
    while ((nl = out.indexOf("\n")) >= 0) {
      const line = out.slice(0, nl);
      out = out.slice(nl + 1);
      const [k, a, b] = line.split(" ");
      if (k === "box") info.box = a;
      else if (k === "device") info.devices.push(device(a, b));
      else if (k === "listening") {
        info.port = Number(a);
        waiters.shift()?.();
      } else if (k === "done") waiters.shift()?.();
    }
  });
  const next = () => new Promise((resolve) => waiters.push(resolve));
  return next().then(() => ({
    ...info,
    pid: child.pid,
    command: (line) => {
      const p = next();
      child.stdin.write(line + "\n");
      return p;
    },
    stop: () => child.stdin.end(),
  }));
}

// Processor seconds (user + system) and context switches (voluntary + not) of every thread of a
// process.
function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = f.slice(f.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks (USER_HZ 100)
}
function contextSwitches(pid) {
  const n = { voluntary: 0, forced: 0, byName: {} };
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const s = readFileSync(`/proc/${pid}/task/${t}/status`, "utf8");
      const voluntary = Number(/\nvoluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
      const forced = Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
      const name = /^Name:\s+(.*)$/m.exec(s)[1];
      n.voluntary += voluntary;
      n.forced += forced;
      n.byName[name] = (n.byName[name] ?? 0) + voluntary + forced;
    } catch {
      // a thread that ended meanwhile
    }
  }
  return n;
}

// Context switches per event by thread name, the busiest first.
function perThread(before, after, events) {
  return Object.entries(after.byName)
    .map(([name, n]) => [name, (n - (before.byName[name] ?? 0)) / events])
    .filter(([, n]) => n >= 0.01)
    .sort((a, b) => b[1] - a[1])
    .map(([name, n]) => `${name} ${n.toFixed(2)}`)
    .join(", ");
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The processors this process may use, as a list of numbers.
function allowedProcessors() {
  const list = /Cpus_allowed_list:\s+(.*)/.exec(readFileSync("/proc/self/status", "utf8"))[1];
  const cpus = [];
  for (const part of list.trim().split(",")) {
    const [a, b] = part.split("-").map(Number);
    for (let c = a; c <= (b ?? a); c++) cpus.push(c);
  }
  return cpus;
}

// Opens a client, signs in (over the hello's nonce with its device key where the server has one)
// and resolves once the connected frame came.
function signIn(server, i, onEvent) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/v1/ws`, { perMessageDeflate: false });
  return new Promise((resolve, reject) => {
    let state = 0;
    ws.on("error", reject);
    ws.on("message", (data) => {
      if (state === 2) return onEvent(data);
      const text = data.toString();
      const frame = JSON.parse(text);
      if (state === 0 && frame.type === "hello") {
        const device = server.devices[i];
        const signature = device
          ? sign("sha256", Buffer.from(["qm-hub/1 connect", server.box, frame.nonce, device.id].join("\n")), {
              key: device.key,
              dsaEncoding: "ieee-p1363",
            }).toString("base64url")
          : "none";
        ws.send(
          JSON.stringify({
            type: "connect",
            protocol: 1,
            client: { name: "bench", version: "1", kind: "web" },
            device: device ? device.id : "d",
            signature,
          }),
        );
        state = 1;
      } else if (state === 1 && frame.type === "connected") {
        state = 2;
        resolve(ws);
      } else if (state === 1) reject(new Error(`sign-in refused: ${text}`));
    });
  });
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

// Per reader thread, three counters: frames delivered, gaps, frames of the timed phase.
const COUNTERS = 3;

// One reader thread: signs its share of the devices in, then counts what arrives in `counts`
// and, while a phase is timed, keeps the latency of each of its frames and how late the thread's
// own 1 ms timer wakes.
function readerThread() {
  const { port, box, devices, slot, counts, arrivals } = workerData;
  const shared = new Int32Array(counts);
  const last = new BigInt64Array(arrivals);
  const server = { port, box, devices: [] };
  for (const d of devices) if (d.id) server.devices[d.index] = device(d.id, d.pkcs8);
  let latencies = [];
  let wakes = [];
  // The phase whose frames are timed; none outside the steady phases, so that a burst's frames are
  // only counted and the readers' own work weighs as little as it can on its rate.
  let timed = null;
  let probe = null;
  const gapStart = Buffer.from('{"type":"gap"');
  const phaseOf = (text) => {
    const at = text.indexOf('"ph":');
    return at >= 0 ? parseInt(text.slice(at + 5), 10) : NaN;
  };
  const onEvent = (data) => {
    Atomics.store(last, slot, BigInt(nowUs()));
    // A reader that fell a whole queue behind is told of a gap in place of what it missed.
    if (data.length >= gapStart.length && gapStart.equals(data.subarray(0, gapStart.length))) {
      Atomics.add(shared, slot * COUNTERS + 1, 1);
      return;
    }
    Atomics.add(shared, slot * COUNTERS, 1);
    if (timed === null) return;
    const text = data.toString();
    if (phaseOf(text) !== timed) return;
    const at = text.indexOf('"t":');
    latencies.push((nowUs() - parseInt(text.slice(at + 4), 10)) / 1000);
    Atomics.add(shared, slot * COUNTERS + 2, 1);
  };
  // How late a 1 ms timer fires on this thread, every few milliseconds while a phase is timed (a
  // probe each millisecond would itself load the processors it measures).
  const wake = () => {
    const due = nowUs() + 1000;
    probe = setTimeout(() => {
      wakes.push(Math.max(0, nowUs() - due) / 1000);
      if (timed !== null) probe = setTimeout(wake, 4);
    }, 1);
  };
  const readers = [];
  (async () => {
    for (const d of devices) readers.push(await signIn(server, d.index, onEvent));
    parentPort.postMessage("ready");
  })();
  parentPort.on("message", (what) => {
    if (typeof what === "number") {
      latencies = [];
      wakes = [];
      Atomics.store(shared, slot * COUNTERS + 2, 0);
      timed = what;
      wake();
      parentPort.postMessage("ok");
    } else if (what === "collect") {
      timed = null;
      clearTimeout(probe);
      parentPort.postMessage({ latencies, wakes });
    } else if (what === "close") {
      for (const ws of readers) ws.terminate();
      parentPort.close();
    }
  });
}

async function measure(name, cmd, args, steadyCount, cpus) {
  const server = await start(cmd, args, cpus);
  const counts = new SharedArrayBuffer(READER_THREADS * COUNTERS * 4);
  const shared = new Int32Array(counts);
  // When each reader thread last took a frame or a gap (µs).
  const arrivals = new SharedArrayBuffer(READER_THREADS * 8);
  const arrived = new BigInt64Array(arrivals);
  const lastArrival = () => {
    let t = 0;
    for (let i = 0; i < READER_THREADS; i++) t = Math.max(t, Number(Atomics.load(arrived, i)));
    return t;
  };
  const sum = (k) => {
    let n = 0;
    for (let t = 0; t < READER_THREADS; t++) n += Atomics.load(shared, t * COUNTERS + k);
    return n;
  };
  const threads = [];
  for (let t = 0; t < READER_THREADS; t++) {
    const devices = [];
    for (let i = t; i < READERS; i += READER_THREADS)
      devices.push({ index: i, id: server.devices[i]?.id, pkcs8: server.devices[i]?.pkcs8 });
    threads.push(new Worker(fileURLToPath(import.meta.url), { workerData: { port: server.port, box: server.box, devices, slot: t, counts, arrivals } }));
  }
  const ask = (w, what) =>
    new Promise((resolve) => {
      w.once("message", resolve);
      if (what !== null) w.postMessage(what);
    });
  await Promise.all(threads.map((w) => ask(w, null))); // "ready"
  const stalled = await signIn(server, READERS, () => {});
  stalled._socket.pause(); // signed in, never reads again

  await server.command(`steady ${RATE} ${smokeOr(500, 50)} ${WARM_UP}`); // warm-up, never timed
  await new Promise((r) => setTimeout(r, 300));

  // One steady condition: timed from the first emit until every reader has each of the phase's
  // frames (or a gap), so that the processor time covers the writing of them all.
  const steadyPhase = async (phase, rate, count) => {
    await Promise.all(threads.map((w) => ask(w, phase)));
    const gaps0 = sum(1);
    const cpu0 = cpuSeconds(server.pid);
    const cs0 = contextSwitches(server.pid);
    await server.command(`steady ${rate} ${count} ${phase}`);
    const emitted = nowUs();
    while (sum(2) < count * READERS && sum(1) === gaps0 && nowUs() - emitted < STEADY_LIMIT_US)
      await new Promise((r) => setTimeout(r, 2));
    const cpuPerEvent = ((cpuSeconds(server.pid) - cpu0) / count) * 1e6; // µs
    const cs1 = contextSwitches(server.pid);
    const got = await Promise.all(threads.map((w) => ask(w, "collect")));
    const sorted = got.flatMap((g) => g.latencies).sort((a, b) => a - b);
    const wakes = got.flatMap((g) => g.wakes).sort((a, b) => a - b);
    return {
      rate,
      n: sorted.length,
      lost: count * READERS - sorted.length,
      p50: percentile(sorted, 0.5),
      p99: percentile(sorted, 0.99),
      wakeP99: percentile(wakes, 0.99),
      cpuPerEvent,
      // The waits a server chose, and the scheduler taking its processor away.
      voluntaryPerEvent: (cs1.voluntary - cs0.voluntary) / count,
      involuntaryPerEvent: (cs1.forced - cs0.forced) / count,
      threadsPerEvent: perThread(cs0, cs1, count),
    };
  };
  const steady = await steadyPhase(2, RATE, steadyCount);
  const rssSteady = rssMiB(server.pid);
  const low = await steadyPhase(3, LOW_RATE, LOW_COUNT);

  const delivered0 = sum(0);
  const gaps0 = sum(1);
  const want = BURST * READERS;
  const started = nowUs();
  // Ends when every frame came, or once the server is done and nothing more arrived for a while:
  // a reader that was sent a gap never gets the frames it missed. Timed to the last arrival either
  // way, so that neither the wait for stragglers nor the time limit counts.
  let emitted = false;
  const all = new Promise((resolve) => {
    const timer = setInterval(() => {
      const now = nowUs();
      const quiet = emitted && now - Math.max(lastArrival(), started) > BURST_QUIET_US;
      if (sum(0) - delivered0 >= want || quiet || now - started > BURST_LIMIT_US) {
        clearInterval(timer);
        resolve();
      }
    }, 1);
  });
  await server.command(`burst ${BURST} ${PHASE_BURST}`);
  emitted = true;
  await all;
  const delivered = sum(0) - delivered0;
  const gaps = sum(1) - gaps0;
  const took = Math.max(lastArrival(), started + 1) - started;
  const burst = { rate: delivered / (took / 1e6), complete: delivered >= want && gaps === 0, gaps, delivered };
  const rssBurst = rssMiB(server.pid);
  await new Promise((r) => setTimeout(r, smokeOr(3000, 300)));
  const rssLater = rssMiB(server.pid);
  for (const w of threads) w.postMessage("close");
  stalled.terminate();
  server.stop();
  return { name, steady, low, burst, rssSteady, rssBurst, rssLater };
}

function spread(values) {
  const v = values.filter(Number.isFinite).sort((a, b) => a - b);
  return { min: v[0], median: v[Math.floor(v.length / 2)], max: v[v.length - 1], n: v.length };
}

const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : "n/a");

function options(argv) {
  const flags = argv.filter((a) => a.startsWith("--"));
  const [bin, steadyArg, roundsArg] = argv.filter((a) => !a.startsWith("--"));
  for (const f of flags)
    if (f !== "--readers-apart" && f !== "--readers-shared") throw new Error(`unknown option ${f}`);
  if (!bin)
    throw new Error("usage: hub_fanout_bench.mjs <qm_hub_fanout_server> [steady events] [rounds] [--readers-apart | --readers-shared]");
  const cpus = allowedProcessors();
  const apart = flags.includes("--readers-apart") || (!flags.includes("--readers-shared") && cpus.length >= 4);
  if (apart && cpus.length < 2) throw new Error("--readers-apart needs two processors at least");
  const half = Math.floor(cpus.length / 2);
  return {
    bin,
    steadyCount: Number(steadyArg ?? smokeOr(5000, 300)),
    rounds: smoke ? 1 : Math.max(1, Number(roundsArg ?? 12)),
    apart,
    serverCpus: apart ? cpus.slice(0, half).join(",") : null,
    readerCpus: apart ? cpus.slice(half).join(",") : null,
    all: cpus.length,
  };
}

async function main() {
  const o = options(process.argv.slice(2));
  // Every thread of this process, and the reader threads it starts later, on the readers' share.
  if (o.apart) execFileSync("taskset", ["-a", "-p", "-c", o.readerCpus, String(process.pid)], { stdio: "ignore" });
  const self = fileURLToPath(import.meta.url);
  const sides = {
    "qm-hub": () => measure("qm-hub", o.bin, [], o.steadyCount, o.serverCpus),
    "node ws": () => measure("node ws", process.execPath, [self, "--serve-node"], o.steadyCount, o.serverCpus),
  };
  console.log(`1-minute load at the start: ${loadavg()[0].toFixed(2)}; ${o.all} processors`);
  console.log(
    o.apart
      ? `readers on processors ${o.readerCpus}, each server on ${o.serverCpus}`
      : "readers and servers share every processor",
  );
  console.log(
    `${READERS} reading clients + 1 stalled; ${o.steadyCount} events at ${RATE}/s, ${LOW_COUNT} at ${LOW_RATE}/s, ` +
      `then a burst of ${BURST}; ${o.rounds} rounds, the servers' order alternating`,
  );
  console.log(
    "round load server   rate/s  latency ms p50    p99  readers' wake p99   CPU µs/event  cswitch/event voluntary involuntary",
  );
  const pairs = [];
  for (let r = 0; r < o.rounds; r++) {
    const pair = { load: loadavg()[0] };
    // A B, B A, ...: neither side always runs on a machine the other has just warmed or loaded.
    const order = r % 2 === 0 ? ["qm-hub", "node ws"] : ["node ws", "qm-hub"];
    for (const side of order) {
      const row = await sides[side]();
      pair[row.name] = row;
      const lead = `${String(r + 1).padEnd(6)}${fmt(pair.load, 1).padEnd(5)}${row.name.padEnd(9)}`;
      for (const c of [row.steady, row.low]) {
        console.log(
          `${lead}${String(c.rate).padStart(6)}${fmt(c.p50).padStart(14)}${fmt(c.p99).padStart(7)}${fmt(c.wakeP99).padStart(19)}` +
            `${fmt(c.cpuPerEvent, 1).padStart(15)}${fmt(c.voluntaryPerEvent).padStart(24)}${fmt(c.involuntaryPerEvent).padStart(12)}` +
            `${c.lost ? `   (${c.lost} frames never came)` : ""}`,
        );
      }
      const b = row.burst;
      console.log(
        `${lead}burst ${b.rate.toFixed(0)} frames/s${b.complete ? ", whole" : ` INCOMPLETE: ${b.delivered} of ${BURST * READERS} frames, ${b.gaps} gaps`}; ` +
          `RSS MiB steady / burst / +3 s ${fmt(row.rssSteady, 1)} / ${fmt(row.rssBurst, 1)} / ${fmt(row.rssLater, 1)}`,
      );
      if (row.name === "qm-hub") console.log(`      context switches per event by thread at ${RATE}/s: ${row.steady.threadsPerEvent}`);
    }
    pairs.push(pair);
  }
  const ratio = (f, of = pairs) => spread(of.map((p) => f(p["qm-hub"]) / f(p["node ws"])));
  const own = (f, side, of = pairs) => spread(of.map((p) => f(p[side])));
  const show = (label, s, d = 2) => console.log(`${label.padEnd(56)}${fmt(s.min, d)} / ${fmt(s.median, d)} / ${fmt(s.max, d)}`);
  const conditions = [
    [`${RATE}/s`, (x) => x.steady],
    [`${LOW_RATE}/s`, (x) => x.low],
  ];
  console.log("\nhub / node (min / median / max)");
  for (const [label, c] of conditions) {
    show(`CPU per event at ${label}`, ratio((x) => c(x).cpuPerEvent));
    show(`p50 latency at ${label}`, ratio((x) => c(x).p50));
    show(`p99 latency at ${label}`, ratio((x) => c(x).p99));
  }
  show("RSS after the steady phase", ratio((x) => x.rssSteady));
  // Only bursts both sides delivered whole compare like with like.
  const whole = pairs.filter((p) => p["qm-hub"].burst.complete && p["node ws"].burst.complete);
  show(`burst frames/s (${whole.length} of ${pairs.length} rounds whole on both)`, ratio((x) => x.burst.rate, whole));
  console.log("\nper side (min / median / max)");
  for (const [label, c] of conditions) {
    show(`readers' own wake-up p99 ms at ${label}`, spread(pairs.flatMap((p) => [p["qm-hub"], p["node ws"]].map((x) => c(x).wakeP99))));
    for (const side of ["qm-hub", "node ws"]) show(`${side} p99 latency ms at ${label}`, own((x) => c(x).p99, side));
  }
  for (const side of ["qm-hub", "node ws"]) {
    show(`${side} voluntary context switches per event`, own((x) => x.steady.voluntaryPerEvent, side));
    show(`${side} involuntary context switches per event`, own((x) => x.steady.involuntaryPerEvent, side));
    console.log(`${`${side} bursts whole`.padEnd(56)}${pairs.filter((p) => p[side].burst.complete).length} of ${pairs.length}`);
  }
  show("1-minute load at each round's start", spread(pairs.map((p) => p.load)), 1);

  // The goals, over the rounds at load <= 8.
  const calm = pairs.filter((p) => p.load <= CALM_LOAD);
  console.log(`\ngoals, at the median of the ${calm.length} of ${pairs.length} rounds at load <= ${CALM_LOAD}:`);
  const verdict = (ok) => (ok ? "met" : "MISSED");
  if (calm.length) {
    const cpu = ratio((x) => x.steady.cpuPerEvent, calm).median;
    console.log(`  CPU per event at ${RATE}/s ${fmt(cpu)}x Node's (goal <= ${GOAL_CPU}): ${verdict(cpu <= GOAL_CPU)}`);
    for (const [label, c] of conditions) {
      const p99 = ratio((x) => c(x).p99, calm).median;
      const over = calm.filter((p) => !(c(p["qm-hub"]).p99 <= GOAL_P99_MS)).length;
      console.log(`  p99 at ${label} ${fmt(p99)}x Node's (goal <= ${GOAL_P99}): ${verdict(p99 <= GOAL_P99)}`);
      console.log(`  hub rounds at ${label} with p99 above ${GOAL_P99_MS} ms: ${over} (goal 0): ${verdict(over === 0)}`);
    }
  }
  const cut = pairs.filter((p) => !p["qm-hub"].burst.complete).length;
  console.log(`  hub bursts incomplete: ${cut} of ${pairs.length} (goal 0: a reader keeping up with the average rate is never cut off): ${verdict(cut === 0)}`);
  console.log(`1-minute load at the end: ${loadavg()[0].toFixed(2)}`);
}

if (!isMainThread) readerThread();
else if (process.argv[2] === "--serve-node") serveNode();
else
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
