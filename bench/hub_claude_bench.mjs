// Claude Code conversations through the hub, against the same work without it, same run (never a
// gate):
//  - ten turns through a real `qm-hub serve` (message.send to "message.out" on a signed-in
//    client) against the same ten turns written by this script to one Claude Code process started
//    with the argv, environment and working directory the hub gave its own, both with the real CLI
//    and the same fake Messages API, in alternating rounds; aim: within 1.1x;
//  - a stand-in that floods 100,000 text deltas: how fast the hub drains them against a Node reader
//    parsing the same lines, each less its own fixed cost (the hub's one-delta turn, the reader's
//    start on one line), how many "message.delta" events reach the client (about one per 100 ms),
//    and the hub's resident memory before, at most during, and after.
// Usage: node hub_claude_bench.mjs <qm-hub>
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { createWriteStream, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { compareRounds, formatRatios, smokeOr } from "./compare.mjs";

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

const TURNS = smokeOr(10, 2);
const DELTAS = smokeOr(100000, 2000);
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

// How the hub started the CLI: the command line of its nearest descendant that names the
// wrapper (the sandbox's when workers are isolated, else the wrapper's own), its environment and
// working directory, and the MCP configuration it was given (the hub removes it when done).
function launchOf(hubPid, wrapper) {
  const parent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const queue = [hubPid];
  while (queue.length) {
    const pid = queue.shift();
    for (const [child, ppid] of parent) {
      if (ppid !== pid) continue;
      const argv = readFileSync(`/proc/${child}/cmdline`, "utf8").split("\0").slice(0, -1);
      if (!argv.includes(wrapper)) {
        queue.push(child);
        continue;
      }
      const env = {};
      for (const entry of readFileSync(`/proc/${child}/environ`, "utf8").split("\0")) {
        const eq = entry.indexOf("=");
        if (eq > 0) env[entry.slice(0, eq)] = entry.slice(eq + 1);
      }
      const mcp = argv[argv.indexOf("--mcp-config") + 1];
      return { argv, env, cwd: readlinkSync(`/proc/${child}/cwd`), mcp, mcpBytes: readFileSync(mcp) };
    }
  }
  throw new Error("the hub's Claude Code process was not found");
}

// Ten turns through the hub, in a hub of their own.
async function throughHub(wrapper, run) {
  const { hub, s, c } = await hubWith(`turns-${run}`, wrapper);
  const t0 = performance.now();
  for (let i = 0; i < TURNS; i++) {
    await s.ok("message.send", { conversation: c.id, text: `turn ${i}` });
    await outOf(s, c);
  }
  const ms = performance.now() - t0;
  s.ws.close();
  await hub.stop();
  return ms;
}

// How a hub starts the CLI, from one turn; the hub stays up, since the CLI's MCP servers (and the
// sandbox's binds) reach it.
async function launchHub(wrapper) {
  const { hub, s, c } = await hubWith("launch", wrapper);
  await s.ok("message.send", { conversation: c.id, text: "turn" });
  await outOf(s, c);
  return { hub, s, launch: launchOf(hub.child.pid, wrapper) };
}

// The same turns written to one CLI process directly, with the hub's command line (a new
// session), environment and working directory.
async function direct(launch) {
  await mkdir(dirname(launch.mcp), { recursive: true });
  await writeFile(launch.mcp, launch.mcpBytes);
  const argv = [...launch.argv];
  const resume = argv.indexOf("--resume");
  if (resume >= 0) argv[resume] = "--session-id";
  argv[argv.indexOf("--session-id") + 1] = randomUUID();
  const t0 = performance.now();
  const child = spawn(argv[0], argv.slice(1), { env: launch.env, cwd: launch.cwd, stdio: ["pipe", "pipe", "inherit"] });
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
    const answered = new Promise((resolve, reject) => {
      const late = setTimeout(() => reject(new Error(`the CLI did not answer turn ${i} in 120 s`)), 120000);
      waiting.push(() => (clearTimeout(late), resolve()));
    });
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

// The stand-in's lines for a flood of `count` deltas, the stand-in and the Node reader.
async function floodFiles(count) {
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
  const reader = join(dir, "reader.mjs");
  await writeFile(
    reader,
    `import { createInterface } from "node:readline";\nlet n = 0;\nfor await (const line of createInterface({ input: process.stdin })) { JSON.parse(line); n++; }\nconsole.log(n);\n`,
  );
  return { count, lines, standIn, reader };
}

// The reference: a Node reader parsing the same lines from a pipe, until it has read the last.
async function nodeRead(files) {
  const t0 = performance.now();
  await new Promise((resolve) => {
    const cat = spawn("cat", [files.lines], { stdio: ["ignore", "pipe", "inherit"] });
    const node = spawn(process.execPath, [files.reader], { stdio: ["pipe", "ignore", "inherit"] });
    cat.stdout.pipe(node.stdin);
    node.once("exit", resolve);
  });
  return performance.now() - t0;
}

// The hub from message.send until the turn's "message.out" reaches the client.
let drains = 0;
async function hubDrain(files) {
  const { hub, s, c } = await hubWith(`flood-hub-${files.count}-${drains++}`, files.standIn);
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
  return { hubMs, deltas, before, most, after };
}

try {
  const api = await startFakeMessagesApi(() => ({ text: "ok, done." }));
  const wrapper = await writeClaudeWrapper(join(root, "bin"), api.url);
  const started = await launchHub(wrapper);
  const { launch } = started;
  let hubRuns = 0;
  const turns = await compareRounds(
    5,
    async () => throughHub(wrapper, hubRuns++),
    async () => direct(launch),
  );
  started.s.ws.close();
  await started.hub.stop();
  await api.close();
  console.log(formatRatios(`${TURNS} turns: hub against one CLI process (cwd ${launch.cwd})`, turns, "<= 1.10"));
  // Each side less its fixed cost: a turn of one delta for the hub (starting the worker and the
  // round trip), a reader given one delta for Node (its start-up).
  const one = await floodFiles(1);
  const many = await floodFiles(DELTAS);
  let last;
  const flooded = await compareRounds(
    5,
    async () => {
      const base = await hubDrain(one);
      last = await hubDrain(many);
      return last.hubMs - base.hubMs;
    },
    async () => (await nodeRead(many)) - (await nodeRead(one)),
  );
  console.log(formatRatios(`flood of ${DELTAS} deltas: hub drain against a Node reader`, flooded, "<= 1.00"));
  console.log(
    `  last hub flood: ${last.deltas} message.delta events (about ${(last.hubMs / 100).toFixed(0)} expected at one per 100 ms); ` +
      `hub RSS ${last.before} kB before, ${last.most} kB at most, ${last.after} kB after`,
  );
} finally {
  await rm(root, { recursive: true, force: true });
}
