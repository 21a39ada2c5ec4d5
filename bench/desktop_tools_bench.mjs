// Tool calls through the MCP SDK's client: qm-desktop serve on the fake desktop (fixed gate,
// action log on) against an SDK McpServer doing the same work in Node, in the same run.
// Usage: node desktop_tools_bench.mjs QM_DESKTOP
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { smokeOr } from './compare.mjs';
import { benchHome, connect, here, measure, pipelined } from './mcp_bench_support.mjs';

const desktop = process.argv[2];
if (!desktop) {
  console.error('usage: node desktop_tools_bench.mjs PATH_TO_QM_DESKTOP');
  process.exit(2);
}
const scale = Number(process.env.QM_BENCH_SCALE || smokeOr(1, 0.02));
const plan = {
  cursor_position: { rounds: 5000 * scale, warmup: smokeOr(500, 5), args: {} },
  left_click: { rounds: 200 * scale, warmup: smokeOr(10, 1), args: { coordinate: [480, 320] } },
  screenshot: { rounds: 100 * scale, warmup: smokeOr(5, 1), args: {} },
};
// A left click with a coordinate pauses twice for 8 ms: after the move and between press and release.
const pacingFloorUs = 16000;

const { home, env } = benchHome('qm-tools-bench-');
try {
  const ours = await connect(desktop, ['serve', '--backend', 'fake', '--gate', 'allow', '--session', 'bench'], env);
  const theirs = await connect(process.execPath, [join(here, 'desktop_tools_sdk_server.cjs')], {
    ...env,
    QM_BENCH_LOG: join(home, 'sdk-actions.jsonl'),
  });
  // Coordinates are pixels of the last screenshot: take one before clicking.
  await ours.callTool({ name: 'screenshot', arguments: {} });

  const results = {};
  for (const [tool, { rounds, warmup, args }] of Object.entries(plan)) {
    results[tool] = {};
    for (const [name, client] of [['qm-desktop', ours], ['SDK McpServer', theirs]]) {
      const call = async () => {
        const r = await client.callTool({ name: tool, arguments: args });
        if (r.isError) throw new Error(`${name} ${tool}: ${JSON.stringify(r.content)}`);
      };
      results[tool][name] = await measure(`${name} ${tool}`, call, rounds, warmup);
    }
  }
  await ours.close();
  await theirs.close();

  // The servers alone, without the client's own cost per call.
  const call = (id) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'cursor_position', arguments: {} } });
  const count = plan.cursor_position.rounds * 4;
  const oursAlone = await pipelined('qm-desktop cursor_position', desktop,
    ['serve', '--backend', 'fake', '--gate', 'allow', '--session', 'bench-pipelined'], env, call, count, 'ignore');
  const theirsAlone = await pipelined('SDK McpServer cursor_position', process.execPath,
    [join(here, 'desktop_tools_sdk_server.cjs')], { ...env, QM_BENCH_LOG: join(home, 'sdk-pipelined.jsonl') }, call,
    count, 'ignore');

  const q = (tool) => results[tool]['qm-desktop'];
  const s = (tool) => results[tool]['SDK McpServer'];
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  const cursorRatio = q('cursor_position').perSecond / s('cursor_position').perSecond;
  console.log(
    `cursor_position: p50 ${q('cursor_position').p50.toFixed(0)} us (goal under 1000: ${verdict(q('cursor_position').p50 < 1000)}), ` +
      `${cursorRatio.toFixed(2)}x the SDK server's throughput (goal 5x: ${verdict(cursorRatio >= 5)})`,
  );
  console.log(`cursor_position pipelined: qm-desktop ${(oursAlone / theirsAlone).toFixed(2)}x the SDK server's throughput`);
  const clickRatio = q('left_click').p50 / pacingFloorUs;
  console.log(
    `left_click: p50 ${(q('left_click').p50 / 1000).toFixed(2)} ms, ${clickRatio.toFixed(3)}x the 16 ms pacing floor ` +
      `(goal within 1.2x: ${verdict(clickRatio <= 1.2)}); the SDK server ${(s('left_click').p50 / 1000).toFixed(2)} ms`,
  );
  const shotRatio = s('screenshot').p50 / q('screenshot').p50;
  console.log(
    `screenshot: p50 ${(q('screenshot').p50 / 1000).toFixed(2)} ms against ${(s('screenshot').p50 / 1000).toFixed(2)} ms, ` +
      `${shotRatio.toFixed(2)}x faster (goal 2x: ${verdict(shotRatio >= 2)})`,
  );
} finally {
  rmSync(home, { recursive: true, force: true });
}
