// Round trips per second of `ping` and `tools/list` through the MCP SDK's client: qm-desktop serve
// against the SDK's own McpServer, in the same run. Usage: node desktop_mcp_bench.mjs QM_DESKTOP
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { smokeOr } from './compare.mjs';
import {
  benchHome,
  connect as connectWith,
  here,
  measure as measureRounds,
  pipelined as pipelinedRequests,
} from './mcp_bench_support.mjs';

const desktop = process.argv[2];
if (!desktop) {
  console.error('usage: node desktop_mcp_bench.mjs PATH_TO_QM_DESKTOP');
  process.exit(2);
}
const rounds = Number(process.env.QM_BENCH_ROUNDS || smokeOr(20000, 200));
const warmup = smokeOr(1000, 10);
const { home, env } = benchHome('qm-mcp-bench-');

const connect = (command, args, extraEnv = {}) => connectWith(command, args, { ...env, ...extraEnv });
const measure = (label, call) => measureRounds(label, call, rounds, warmup);

// The servers alone, without the client: requests of one method written at once.
const pipelined = (label, command, args, extraEnv, method, count, stderr = 'inherit') =>
  pipelinedRequests(label, command, args, { ...env, ...extraEnv }, (id) => ({ jsonrpc: '2.0', id, method }), count, stderr);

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
