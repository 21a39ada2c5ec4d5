// Event fan-out of the hub against a Node `ws` server that corks its writes, doing the same emit
// and fan-out: 63 signed-in WebSocket clients that read everything plus one that signs in and
// then never reads (the listener's cap is 64 connections). Each server runs in its own process and
// emits the same event frames from its own side, sleeping until each steady event is due (its
// wake counts among the server's context switches, as a real source of events would); the clients
// (the `ws` package) run in four threads of this process, the same for both. Rounds alternate the
// two servers (A B A B ...), and every figure is timed to delivery in the clients' handlers:
//  - at 1,000 events/s: delivery latency p50/p99 (emit time to the client's handler), the server's
//    processor time per event and its context switches per event (all its threads, and the hub's
//    by thread name);
//  - a burst: frames per second delivered to the 63 readers, timed to the last frame or gap that
//    arrived; a burst in which a reader was sent a gap in place of frames is marked incomplete;
//  - the server's resident memory after the steady phase, after the burst and a few seconds
//    later with the stalled client still stalled.
// Context switches are counted apart: voluntary (the server chose to wait) and involuntary (the
// scheduler took its processor away). Prints each round with the 1-minute load at its start, then
// min / median / max of each ratio hub / node.
// Usage: node hub_fanout_bench.mjs <qm_hub_fanout_server> [steady events, default 5000] [rounds, default 5]
import { spawn } from "node:child_process";
import { createPrivateKey, sign } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";
import WebSocket, { WebSocketServer } from "../tests/e2e/node_modules/ws/wrapper.mjs";

const READERS = 63;
// The readers are spread over a few threads, as many browsers would be: on one thread, 63 of them
// reading the same event one after another made the clients' own queue most of the latency.
const READER_THREADS = 4;
const BURST = 20000;
const RATE = 1000;
// A burst's end: the server has emitted all and no frame or gap has arrived for this long (a
// reader starved on a busy machine may pause for a while), or the limit passed.
const BURST_QUIET_US = 2e6;
const BURST_LIMIT_US = 60e6;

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
  const emit = () => {
    seq++;
    const frame = Buffer.from(
      JSON.stringify({ type: "event", seq, ts: Date.now(), kind: "status", data: { t: nowUs(), pad } }),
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
      const [what, a, b] = queue.shift().split(" ");
      if (what === "steady") {
        const step = 1e6 / Number(a);
        let next = nowUs();
        for (let i = 0; i < Number(b); ) {
          // Sleeps until the next event is due, as the hub's emitter does, rather than spinning on
          // the loop, which would bill a core to the server and hide its sleeps. A timer wakes late
          // by up to a millisecond: whatever is due by then is emitted at once, in one cork.
          const wait = next - nowUs();
          if (wait > 0) await new Promise((r) => setTimeout(r, wait / 1000));
          corked(() => {
            for (; i < Number(b) && nowUs() >= next; i++) {
              emit();
              next += step;
            }
          });
        }
      } else if (what === "burst") {
        // One batch per turn, so the writes of a batch leave while the next is made.
        const BATCH = 64;
        for (let i = 0; i < Number(a); i += BATCH) {
          corked(() => {
            for (let j = i; j < Math.min(Number(a), i + BATCH); j++) emit();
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

function start(cmd, args) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"] });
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

// One reader thread: signs its share of the devices in, then counts what arrives in `counts`
// (delivered, gaps at its own two slots) and keeps the latencies until asked for them.
function readerThread() {
  const { port, box, devices, slot, counts, arrivals } = workerData;
  const shared = new Int32Array(counts);
  const last = new BigInt64Array(arrivals);
  const server = { port, box, devices: [] };
  for (const d of devices) if (d.id) server.devices[d.index] = device(d.id, d.pkcs8);
  let latencies = [];
  // Latencies are taken from "reset" to "collect" (the steady phase); outside it a frame is only
  // counted, so that the readers' own work weighs as little as it can on a burst's rate.
  let timing = false;
  const gapStart = Buffer.from('{"type":"gap"');
  const onEvent = (data) => {
    Atomics.store(last, slot, BigInt(nowUs()));
    // A reader that fell a whole queue behind is told of a gap in place of what it missed.
    if (data.length >= gapStart.length && gapStart.equals(data.subarray(0, gapStart.length))) {
      Atomics.add(shared, slot * 2 + 1, 1);
      return;
    }
    Atomics.add(shared, slot * 2, 1);
    if (!timing) return;
    const text = data.toString();
    const at = text.indexOf('"t":');
    if (at >= 0) latencies.push((nowUs() - parseInt(text.slice(at + 4), 10)) / 1000);
  };
  const readers = [];
  (async () => {
    for (const d of devices) readers.push(await signIn(server, d.index, onEvent));
    parentPort.postMessage("ready");
  })();
  parentPort.on("message", (what) => {
    if (what === "reset") {
      latencies = [];
      timing = true;
      parentPort.postMessage("ok");
    } else if (what === "collect") {
      timing = false;
      parentPort.postMessage(latencies);
    } else if (what === "close") {
      for (const ws of readers) ws.terminate();
      parentPort.close();
    }
  });
}

async function measure(name, cmd, args, steadyCount) {
  const server = await start(cmd, args);
  const counts = new SharedArrayBuffer(READER_THREADS * 2 * 4);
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
    for (let t = 0; t < READER_THREADS; t++) n += Atomics.load(shared, t * 2 + k);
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
      if (what) w.postMessage(what);
    });
  await Promise.all(threads.map((w) => ask(w, null))); // "ready"
  const stalled = await signIn(server, READERS, () => {});
  stalled._socket.pause(); // signed in, never reads again

  await server.command(`steady ${RATE} 500`); // warm-up
  await new Promise((r) => setTimeout(r, 300));
  await Promise.all(threads.map((w) => ask(w, "reset")));
  const cpu0 = cpuSeconds(server.pid);
  const cs0 = contextSwitches(server.pid);
  await server.command(`steady ${RATE} ${steadyCount}`);
  await new Promise((r) => setTimeout(r, 500));
  const cpuPerEvent = ((cpuSeconds(server.pid) - cpu0) / steadyCount) * 1e6; // µs
  const cs1 = contextSwitches(server.pid);
  // The waits a server chose, and the scheduler taking its processor away.
  const voluntaryPerEvent = (cs1.voluntary - cs0.voluntary) / steadyCount;
  const involuntaryPerEvent = (cs1.forced - cs0.forced) / steadyCount;
  const threadsPerEvent = perThread(cs0, cs1, steadyCount);
  const sorted = (await Promise.all(threads.map((w) => ask(w, "collect")))).flat().sort((a, b) => a - b);
  const steady = { n: sorted.length, p50: percentile(sorted, 0.5), p99: percentile(sorted, 0.99), p999: percentile(sorted, 0.999) };
  const rssSteady = rssMiB(server.pid);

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
  await server.command(`burst ${BURST}`);
  emitted = true;
  await all;
  const delivered = sum(0) - delivered0;
  const gaps = sum(1) - gaps0;
  const took = Math.max(lastArrival(), started + 1) - started;
  const burst = { rate: delivered / (took / 1e6), complete: delivered >= want && gaps === 0, gaps, delivered };
  const rssBurst = rssMiB(server.pid);
  await new Promise((r) => setTimeout(r, 3000));
  const rssLater = rssMiB(server.pid);
  for (const w of threads) w.postMessage("close");
  stalled.terminate();
  server.stop();
  return { name, steady, burst, rssSteady, rssBurst, rssLater, cpuPerEvent, voluntaryPerEvent, involuntaryPerEvent, threadsPerEvent };
}

function spread(values) {
  const v = [...values].sort((a, b) => a - b);
  return { min: v[0], median: v[Math.floor(v.length / 2)], max: v[v.length - 1] };
}

const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : "n/a");

async function main() {
  const [bin, steadyArg, roundsArg] = process.argv.slice(2);
  if (!bin) throw new Error("usage: hub_fanout_bench.mjs <qm_hub_fanout_server> [steady events] [rounds]");
  const steadyCount = Number(steadyArg ?? 5000);
  const rounds = Math.max(1, Number(roundsArg ?? 5));
  const self = fileURLToPath(import.meta.url);
  const sides = [
    () => measure("qm-hub", bin, [], steadyCount),
    () => measure("node ws", process.execPath, [self, "--serve-node"], steadyCount),
  ];
  console.log(`1-minute load at the start: ${loadavg()[0].toFixed(2)}`);
  console.log(`${READERS} reading clients + 1 stalled; ${steadyCount} events at ${RATE}/s, then a burst of ${BURST}; ${rounds} rounds`);
  console.log(
    "round load server   latency ms p50    p99   CPU µs/event  cswitch/event voluntary involuntary   burst frames/s   RSS MiB steady / burst / +3 s",
  );
  const pairs = [];
  for (let r = 0; r < rounds; r++) {
    const pair = { load: loadavg()[0] };
    // A B A B ...: neither side always runs on a machine the other has just warmed or loaded.
    for (const run of sides) {
      const row = await run();
      pair[row.name] = row;
      const s = row.steady;
      const b = row.burst;
      console.log(
        `${String(r + 1).padEnd(6)}${fmt(pair.load, 1).padEnd(5)}${row.name.padEnd(9)}${fmt(s.p50).padStart(14)}${fmt(s.p99).padStart(7)}` +
          `${fmt(row.cpuPerEvent, 1).padStart(15)}${fmt(row.voluntaryPerEvent).padStart(24)}${fmt(row.involuntaryPerEvent).padStart(12)}` +
          `${b.rate.toFixed(0).padStart(17)}${b.complete ? "" : ` (incomplete: ${b.delivered} of ${BURST * READERS} frames, ${b.gaps} gaps)`}` +
          `${fmt(row.rssSteady, 1).padStart(12)} / ${fmt(row.rssBurst, 1)} / ${fmt(row.rssLater, 1)}`,
      );
      if (row.name === "qm-hub") console.log(`      context switches per event by thread: ${row.threadsPerEvent}`);
    }
    pairs.push(pair);
  }
  const ratio = (f, of = pairs) => spread(of.map((p) => f(p["qm-hub"]) / f(p["node ws"])));
  const own = (f, side, of = pairs) => spread(of.map((p) => f(p[side])));
  const show = (label, s, d = 2) => console.log(`${label.padEnd(48)}${fmt(s.min, d)} / ${fmt(s.median, d)} / ${fmt(s.max, d)}`);
  console.log("\nhub / node (min / median / max)");
  show("CPU per event at 1,000/s", ratio((x) => x.cpuPerEvent));
  show("p50 latency", ratio((x) => x.steady.p50));
  show("p99 latency", ratio((x) => x.steady.p99));
  show("RSS after the steady phase", ratio((x) => x.rssSteady));
  // Only bursts both sides delivered whole compare like with like.
  const whole = pairs.filter((p) => p["qm-hub"].burst.complete && p["node ws"].burst.complete);
  show(`burst frames/s (${whole.length} of ${pairs.length} rounds whole on both)`, ratio((x) => x.burst.rate, whole));
  console.log("\nper side (min / median / max)");
  for (const side of ["qm-hub", "node ws"]) {
    show(`${side} p99 latency ms`, own((x) => x.steady.p99, side));
    show(`${side} voluntary context switches per event`, own((x) => x.voluntaryPerEvent, side));
    show(`${side} involuntary context switches per event`, own((x) => x.involuntaryPerEvent, side));
    console.log(`${`${side} bursts incomplete`.padEnd(48)}${pairs.filter((p) => !p[side].burst.complete).length} of ${pairs.length}`);
  }
  const calm = pairs.filter((p) => p.load <= 8);
  if (calm.length) show(`qm-hub p99 ms in rounds at load <= 8 (${calm.length})`, own((x) => x.steady.p99, "qm-hub", calm));
  show("1-minute load at each round's start", spread(pairs.map((p) => p.load)), 1);
  console.log(`1-minute load at the end: ${loadavg()[0].toFixed(2)}`);
}

if (!isMainThread) readerThread();
else if (process.argv[2] === "--serve-node") serveNode();
else
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
