// Round trips per second of `ping` and `tools/list` through the MCP SDK's client: qm-desktop serve
// against the SDK's own McpServer, in the same run. Usage: node desktop_mcp_bench.mjs QM_DESKTOP
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const sdk = createRequire(join(here, '..', 'tests', 'e2e', 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const desktop = process.argv[2];
if (!desktop) {
  console.error('usage: node desktop_mcp_bench.mjs PATH_TO_QM_DESKTOP');
  process.exit(2);
}
const rounds = Number(process.env.QM_BENCH_ROUNDS || 20000);
const warmup = 1000;
const home = mkdtempSync(join(tmpdir(), 'qm-mcp-bench-'));
const env = {
  HOME: home,
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_DATA_HOME: join(home, 'data'),
  XDG_STATE_HOME: join(home, 'state'),
  XDG_RUNTIME_DIR: join(home, 'run'),
};

async function connect(command, args, extraEnv = {}) {
  const client = new Client({ name: 'qm-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env: { ...env, ...extraEnv } }));
  return client;
}

async function measure(label, call) {
  for (let i = 0; i < warmup; i++) await call();
  const times = new Float64Array(rounds);
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await call();
    times[i] = Number(process.hrtime.bigint() - t0) / 1e3;
  }
  const total = Number(process.hrtime.bigint() - start) / 1e9;
  times.sort();
  const r = { label, perSecond: rounds / total, p50: times[rounds >> 1], p99: times[Math.floor(rounds * 0.99)] };
  console.log(
    `${label.padEnd(28)} ${r.perSecond.toFixed(0).padStart(8)} round trips/s   p50 ${r.p50.toFixed(1).padStart(7)} us   p99 ${r.p99.toFixed(1).padStart(7)} us`,
  );
  return r;
}

// The servers alone: a stream of requests written at once as raw JSON lines, timed until the
// last reply line arrives, so the client's own cost is left out.
function pipelined(label, command, args, extraEnv, method, count, stderr = 'inherit') {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: { ...env, ...extraEnv }, stdio: ['pipe', 'pipe', stderr] });
    const lines = [];
    for (let i = 1; i <= count; i++) lines.push(JSON.stringify({ jsonrpc: '2.0', id: i, method }));
    const input = lines.join('\n') + '\n';
    // The first reply shows the server is up; only then does the clock start.
    let seen = -1;
    let start = 0n;
    child.stdout.on('data', (chunk) => {
      for (let i = 0; i < chunk.length; i++) {
        if (chunk[i] !== 10) continue;
        if (++seen === 0) {
          start = process.hrtime.bigint();
          child.stdin.write(input);
        }
      }
      if (seen === count) {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        child.stdin.end();
        const perSecond = count / seconds;
        console.log(`${label.padEnd(28)} ${perSecond.toFixed(0).padStart(8)} requests/s (pipelined, no client)`);
        resolve(perSecond);
      }
    });
    child.on('error', reject);
    child.stdin.on('error', () => {});
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'ping' }) + '\n');
  });
}

try {
  const ours = await connect(desktop, ['serve', '--session', 'bench', '--backend', 'fake']);
  const { tools } = await ours.listTools();
  const theirs = await connect(process.execPath, [join(here, 'desktop_mcp_sdk_server.cjs')], {
    QM_BENCH_TOOLS: JSON.stringify(tools),
  });
  console.log(`MCP round trips through the SDK client, ${rounds} each, ${tools.length} tools listed`);
  const results = {};
  for (const [name, client] of [['qm-desktop', ours], ['SDK McpServer', theirs]]) {
    results[name] = {
      ping: await measure(`${name} ping`, () => client.ping()),
      list: await measure(`${name} tools/list`, () => client.listTools()),
    };
  }
  for (const kind of ['ping', 'list']) {
    const ratio = results['qm-desktop'][kind].perSecond / results['SDK McpServer'][kind].perSecond;
    console.log(`${kind === 'ping' ? 'ping' : 'tools/list'}: qm-desktop ${ratio.toFixed(2)}x the SDK server's throughput`);
  }
  await ours.close();
  await theirs.close();

  const sdkServer = [process.execPath, [join(here, 'desktop_mcp_sdk_server.cjs')], { QM_BENCH_TOOLS: JSON.stringify(tools) }];
  const desktopServer = [desktop, ['serve', '--session', 'bench', '--backend', 'fake'], {}];
  for (const method of ['ping', 'tools/list']) {
    const a = await pipelined(`qm-desktop ${method}`, ...desktopServer, method, rounds);
    // The SDK's transport warns about its own write queue on stderr under this load.
    const b = await pipelined(`SDK McpServer ${method}`, ...sdkServer, method, rounds, 'ignore');
    console.log(`${method} pipelined: qm-desktop ${(a / b).toFixed(2)}x the SDK server's throughput`);
  }
} finally {
  rmSync(home, { recursive: true, force: true });
}
