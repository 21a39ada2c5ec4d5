// Claude Code conversations through the hub, against the same work without it, same run (never a
// gate):
//  - ten turns through a real `qm-hub serve` (message.send to "message.out" on a signed-in
//    client) against the same ten turns written by this script to one Claude Code process, both
//    with the real CLI and the same fake Messages API; aim: within 1.1x;
//  - a stand-in that floods 100,000 text deltas: how fast the hub drains them against a Node reader
//    parsing the same lines, how many "message.delta" events reach the client (about one per
//    100 ms), and the hub's resident memory before, at most during, and after.
// Usage: node hub_claude_bench.mjs <qm-hub>
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { createWriteStream, readFileSync } from "node:fs";
import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const hubBin = process.argv[2];
if (!hubBin) {
  console.error("usage: node hub_claude_bench.mjs <qm-hub>");
  process.exit(2);
}
process.env.QM_HUB_BIN = hubBin;
const e2e = new URL("../tests/e2e/support/", import.meta.url);
const { writeClaudeWrapper } = await import(new URL("claude_cli.mjs", e2e));
const { startFakeMessagesApi } = await import(new URL("fake_messages_api.mjs", e2e));
const { Device, pairingCode } = await import(new URL("hub_device.mjs", e2e));
const { startHub } = await import(new URL("hub_process.mjs", e2e));

const TURNS = 10;
const DELTAS = 100000;
const root = await mkdtemp(join(tmpdir(), "qm-claude-bench-"));

async function hubWith(name, bin) {
  const dir = join(root, name);
  await mkdir(join(dir, "config", "quellmark"), { recursive: true });
  await writeFile(join(dir, "config", "quellmark", "settings.toml"), `version = 1\n\n[hub.claude]\nbin = "${bin}"\n`);
  const hub = await startHub(dir, { inherit: false, make: ["home", "config", "data", "state", "run"] });
  const owner = await Device.create(hub, "bench");
  await owner.pair(await pairingCode(hub.env));
  const s = await owner.open();
  const c = await s.ok("conversation.new", { title: name });
  return { hub, s, c };
}

const outOf = (s, c) =>
  s.next((f) => f.type === "event" && f.kind === "message.out" && f.conversation === c.id && f.data.sender === "claude");

// Ten turns through the hub; also the command line the hub gave Claude Code, with a copy of its
// MCP configuration, so that the direct run starts the same servers.
async function throughHub(wrapper, run) {
  const { hub, s, c } = await hubWith(`turns-${run}`, wrapper);
  const t0 = performance.now();
  let args;
  for (let i = 0; i < TURNS; i++) {
    await s.ok("message.send", { conversation: c.id, text: `turn ${i}` });
    await outOf(s, c);
    if (!args) {
      args = readFileSync(`${wrapper}.args`, "utf8").split("\0").slice(0, -1);
      const at = args.indexOf("--mcp-config") + 1;
      const copy = join(root, `mcp-${run}.json`);
      await writeFile(copy, readFileSync(args[at]));
      args[at] = copy;
    }
  }
  const ms = performance.now() - t0;
  s.ws.close();
  await hub.stop();
  return { ms, args };
}

// The same turns written to one CLI process directly, with the hub's command line (a new session).
async function direct(wrapper, hubArgs, run) {
  const home = join(root, `direct-home-${run}`);
  await mkdir(home, { recursive: true });
  const args = [...hubArgs];
  const resume = args.indexOf("--resume");
  if (resume >= 0) args[resume] = "--session-id";
  args[args.indexOf("--session-id") + 1] = randomUUID();
  const t0 = performance.now();
  const child = spawn(wrapper, args, {
    env: { PATH: process.env.PATH, HOME: home, TERM: "dumb" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.type === "assistant" && m.message.content.some((b) => b.type === "text")) waiting.shift()?.();
  });
  for (let i = 0; i < TURNS; i++) {
    const answered = new Promise((resolve) => waiting.push(resolve));
    child.stdin.write(JSON.stringify({ type: "user", message: { role: "user", content: [{ type: "text", text: `turn ${i}` }] } }) + "\n");
    await answered;
  }
  const ms = performance.now() - t0;
  child.stdin.end();
  await new Promise((r) => child.once("exit", r));
  return ms;
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

async function flood(count) {
  const dir = join(root, `flood-${count}`);
  await mkdir(dir, { recursive: true });
  const lines = join(dir, "lines.jsonl");
  const out = createWriteStream(lines);
  out.write('{"type":"system","subtype":"init","session_id":"bench"}\n{"type":"stream_event","event":{"type":"message_start"}}\n');
  for (let i = 0; i < count; i++)
    out.write(`{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"w${i % 10} "}}}\n`);
  out.write('{"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}}\n');
  out.write('{"type":"result","subtype":"success","is_error":false,"num_turns":1,"result":"done"}\n');
  await new Promise((r) => out.end(r));
  const standIn = join(dir, "claude");
  await writeFile(standIn, `#!/bin/sh\nIFS= read -r line\ncat '${lines}'\nwhile IFS= read -r line; do :; done\n`);
  await chmod(standIn, 0o755);

  // The reference: a Node reader parsing the same lines from a pipe.
  const reader = join(dir, "reader.mjs");
  await writeFile(
    reader,
    `import { createInterface } from "node:readline";\nlet n = 0;\nfor await (const line of createInterface({ input: process.stdin })) { JSON.parse(line); n++; }\nconsole.log(n);\n`,
  );
  const t0 = performance.now();
  await new Promise((resolve) => {
    const cat = spawn("cat", [lines], { stdio: ["ignore", "pipe", "inherit"] });
    const node = spawn(process.execPath, [reader], { stdio: ["pipe", "ignore", "inherit"] });
    cat.stdout.pipe(node.stdin);
    node.once("exit", resolve);
  });
  const nodeMs = performance.now() - t0;

  const { hub, s, c } = await hubWith(`flood-hub-${count}`, standIn);
  const before = rssKiB(hub.child.pid);
  let most = before;
  let deltas = 0;
  const sampler = setInterval(() => (most = Math.max(most, rssKiB(hub.child.pid))), 20);
  const counting = (async () => {
    for (;;) {
      const f = await s.next((x) => x.type === "event" && x.conversation === c.id && (x.kind === "message.delta" || x.kind === "message.out"));
      if (f.kind === "message.out") return;
      deltas++;
    }
  })();
  const t1 = performance.now();
  await s.ok("message.send", { conversation: c.id, text: "flood" });
  await counting;
  const hubMs = performance.now() - t1;
  clearInterval(sampler);
  const after = rssKiB(hub.child.pid);
  s.ws.close();
  await hub.stop();
  return { nodeMs, hubMs, deltas, before, most, after };
}

try {
  const api = await startFakeMessagesApi(() => ({ text: "ok, done." }));
  const wrapper = await writeClaudeWrapper(join(root, "bin"), api.url);
  // Alternating runs; the medians are compared.
  const viaHub = [];
  const alone = [];
  for (let run = 0; run < 3; run++) {
    const h = await throughHub(wrapper, run);
    viaHub.push(h.ms);
    alone.push(await direct(wrapper, h.args, run));
  }
  await api.close();
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(
    `ten turns (median of 3): hub ${median(viaHub).toFixed(0)} ms, one CLI process ${median(alone).toFixed(0)} ms, ` +
      `ratio ${(median(viaHub) / median(alone)).toFixed(2)} (aim <= 1.10)`,
  );
  // A turn of one delta: what starting the worker and the round trip cost, taken off the flood's time.
  const base = await flood(1);
  const f = await flood(DELTAS);
  console.log(
    `flood of ${DELTAS} deltas: hub ${(f.hubMs - base.hubMs).toFixed(0)} ms (${f.hubMs.toFixed(0)} ms less a one-delta turn's ${base.hubMs.toFixed(0)} ms), ` +
      `Node reader ${f.nodeMs.toFixed(0)} ms; ` +
      `${f.deltas} message.delta events (about ${(f.hubMs / 100).toFixed(0)} expected at one per 100 ms); ` +
      `hub RSS ${f.before} kB before, ${f.most} kB at most, ${f.after} kB after`,
  );
} finally {
  await rm(root, { recursive: true, force: true });
}
