// What the MCP benchmarks share: the SDK's client from the e2e tests' modules, a private home for
// the servers, and the timing of sequential round trips.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const sdk = createRequire(join(here, '..', 'tests', 'e2e', 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

// A fresh home with the XDG variables pointing into it.
export function benchHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  return {
    home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_RUNTIME_DIR: join(home, 'run'),
    },
  };
}

export async function connect(command, args, env) {
  const client = new Client({ name: 'qm-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env }));
  return client;
}

// `rounds` sequential calls after `warmup` untimed ones: round trips per second, p50 and p99 in µs.
export async function measure(label, call, rounds, warmup) {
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
    `${label.padEnd(32)} ${r.perSecond.toFixed(0).padStart(8)} round trips/s   p50 ${r.p50.toFixed(1).padStart(8)} us   p99 ${r.p99.toFixed(1).padStart(8)} us`,
  );
  return r;
}

// The server alone: `count` requests (request(id) gives each) written at once as raw JSON lines
// once the server has answered an initialize, timed until the last reply line arrives, so the
// client's own cost is left out. Gives the requests per second.
export function pipelined(label, command, args, env, request, count, stderr = 'inherit') {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', stderr] });
    const lines = [];
    for (let i = 1; i <= count; i++) lines.push(JSON.stringify(request(i)));
    const input = lines.join('\n') + '\n';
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
        console.log(`${label.padEnd(32)} ${perSecond.toFixed(0).padStart(8)} requests/s (pipelined, no client)`);
        resolve(perSecond);
      }
    });
    child.on('error', reject);
    child.stdin.on('error', () => {});
    const initialize = {
      jsonrpc: '2.0',
      id: 0,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'qm-bench', version: '1' } },
    };
    child.stdin.write(JSON.stringify(initialize) + '\n');
  });
}
