// Event fan-out of the hub against a Node `ws` server doing the same emit and fan-out, same run:
// 63 signed-in WebSocket clients that read everything plus one that signs in and then never reads
// (the listener's cap is 64 connections). Each server runs in its own process and emits the same
// event frames from its own side; the clients (the `ws` package) run in this process.
//  - delivery latency p50/p99/p99.9 at 1,000 events/s (emit time to the client's handler);
//  - a burst: frames per second delivered to the 63 readers;
//  - the server's resident memory after the steady phase, after the burst and a few seconds
//    later with the stalled client still stalled.
// Usage: node hub_fanout_bench.mjs <qm_hub_fanout_server> [steady events, default 5000]
import { spawn } from "node:child_process";
import { createPrivateKey, sign } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import WebSocket, { WebSocketServer } from "../tests/e2e/node_modules/ws/wrapper.mjs";

const READERS = 63;
const BURST = 20000;
const RATE = 1000;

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
        for (let i = 0; i < Number(b); i++) {
          // A timer wakes late by up to a millisecond; emit whatever is due, as the hub's loop does.
          while (nowUs() < next) await new Promise((r) => setImmediate(r));
          emit();
          next += step;
        }
      } else if (what === "burst") {
        for (let i = 0; i < Number(a); i++) emit();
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
      else if (k === "device") info.devices.push({ id: a, key: createPrivateKey({ key: Buffer.from(b, "base64url"), format: "der", type: "pkcs8" }) });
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
      const text = data.toString();
      if (state === 2) return onEvent(text);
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

async function measure(name, cmd, args, steadyCount) {
  const server = await start(cmd, args);
  let latencies = [];
  let delivered = 0;
  let gaps = 0;
  const onEvent = (text) => {
    // A reader that fell a whole queue behind is told of a gap in place of what it missed.
    if (text.startsWith('{"type":"gap"')) {
      gaps++;
      return;
    }
    delivered++;
    const at = text.indexOf('"t":');
    if (at >= 0) latencies.push((nowUs() - parseInt(text.slice(at + 4), 10)) / 1000);
  };
  const readers = [];
  for (let i = 0; i < READERS; i++) readers.push(await signIn(server, i, onEvent));
  const stalled = await signIn(server, READERS, () => {});
  stalled._socket.pause(); // signed in, never reads again

  await server.command(`steady ${RATE} 500`); // warm-up
  await new Promise((r) => setTimeout(r, 300));
  latencies = [];
  await server.command(`steady ${RATE} ${steadyCount}`);
  await new Promise((r) => setTimeout(r, 500));
  const sorted = latencies.sort((a, b) => a - b);
  const steady = { n: sorted.length, p50: percentile(sorted, 0.5), p99: percentile(sorted, 0.99), p999: percentile(sorted, 0.999) };
  const rssSteady = rssMiB(server.pid);

  delivered = 0;
  gaps = 0;
  const want = BURST * READERS;
  const started = nowUs();
  const all = new Promise((resolve) => {
    const timer = setInterval(() => {
      if (delivered >= want || nowUs() - started > 30e6) {
        clearInterval(timer);
        resolve();
      }
    }, 1);
  });
  await server.command(`burst ${BURST}`);
  await all;
  const burst = { rate: delivered / ((nowUs() - started) / 1e6), complete: delivered >= want, gaps };
  const rssBurst = rssMiB(server.pid);
  await new Promise((r) => setTimeout(r, 3000));
  const rssLater = rssMiB(server.pid);
  for (const ws of [...readers, stalled]) ws.terminate();
  server.stop();
  return { name, steady, burst, rssSteady, rssBurst, rssLater };
}

async function main() {
  const [bin, steadyArg] = process.argv.slice(2);
  if (!bin) throw new Error("usage: hub_fanout_bench.mjs <qm_hub_fanout_server> [steady events]");
  const steadyCount = Number(steadyArg ?? 5000);
  const self = fileURLToPath(import.meta.url);
  const rows = [];
  rows.push(await measure("qm-hub", bin, [], steadyCount));
  rows.push(await measure("node ws", process.execPath, [self, "--serve-node"], steadyCount));
  console.log(`${READERS} reading clients + 1 stalled; ${steadyCount} events at ${RATE}/s, then a burst of ${BURST}`);
  console.log("server     latency ms p50    p99  p99.9   burst frames/s   RSS MiB steady / burst / +3 s");
  for (const r of rows) {
    const s = r.steady;
    console.log(
      `${r.name.padEnd(10)}${s.p50.toFixed(2).padStart(14)}${s.p99.toFixed(2).padStart(7)}${s.p999.toFixed(2).padStart(7)}` +
        `${r.burst.rate.toFixed(0).padStart(17)}${r.burst.complete ? "" : ` (incomplete, ${r.burst.gaps} gaps)`}` +
        `${r.rssSteady.toFixed(1).padStart(12)} / ${r.rssBurst.toFixed(1)} / ${r.rssLater.toFixed(1)}`,
    );
  }
}

if (process.argv[2] === "--serve-node") serveNode();
else
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
