// qm-hub mcp as Claude Code drives it: the MCP SDK's own client over stdio, asking an admin
// socket for every tool use: a scripted hub, so that allowing, denying and a hub that is gone can
// each be set up, and a real `qm-hub serve`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { hubEnv, startHub as startRealHub } from './support/hub_process.mjs';

const bin = process.env.QM_HUB_BIN;
if (!bin || !existsSync(bin)) {
  throw new Error(`QM_HUB_BIN must name the built qm-hub (got ${bin ?? 'nothing'})`);
}

// A hub's admin socket that answers each approval request by a script: (request) => reply
// object, or a promise of one. Every request line is recorded.
async function scriptedHub(socketPath, answer) {
  const requests = [];
  const server = createServer((conn) => {
    let buffered = '';
    conn.on('data', async (chunk) => {
      buffered += chunk;
      const end = buffered.indexOf('\n');
      if (end < 0) return;
      const request = JSON.parse(buffered.slice(0, end));
      requests.push(request);
      const reply = await answer(request);
      conn.end(JSON.stringify(reply) + '\n');
    });
    conn.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, resolve);
  });
  return {
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A private HOME and XDG tree, removed when the test ends.
function privateHome(t) {
  const home = mkdtempSync(join(tmpdir(), 'qm-hub-mcp-e2e-'));
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

// The MCP server and the hub share the tree; only PATH (and ASAN_OPTIONS) of the caller pass.
const treeOptions = { inherit: false, flat: true, make: [], noJournal: false };
function envOf(home) {
  return hubEnv(home, treeOptions);
}

async function startMcp(t, home = privateHome(t)) {
  const run = join(home, 'run');
  const transport = new StdioClientTransport({
    command: bin,
    args: ['mcp', '--conversation', 'c_e2e'],
    env: envOf(home),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => (stderr += chunk));
  const client = new Client({ name: 'claude-code-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, home, socket: join(run, 'quellmark-hub.sock'), stderr: () => stderr };
}

// The permission answer inside a tool result.
function answerOf(result) {
  assert.equal(result.isError, undefined);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

const approve = (toolName, input) => ({ name: 'approve', arguments: { tool_name: toolName, input } });

test('initialize and the one approve tool', async (t) => {
  const s = await startMcp(t);
  assert.deepEqual(s.client.getServerVersion(), { name: 'qm-hub', version: '0.1.0' });
  assert.deepEqual(s.client.getServerCapabilities(), { tools: {} });
  const { tools } = await s.client.listTools();
  assert.deepEqual(tools, [
    {
      name: 'approve',
      description:
        'Ask the owner whether a tool call may run. Used by Claude Code as the permission prompt tool; not meant to be called directly.',
      inputSchema: {
        type: 'object',
        properties: {
          tool_name: { type: 'string', description: 'The tool Claude wants to run.' },
          input: { type: 'object', description: 'Its input.' },
          tool_use_id: { type: 'string' },
        },
        required: ['tool_name', 'input'],
      },
    },
  ]);
  assert.deepEqual(await s.client.ping(), {});
  assert.equal(s.stderr(), '');
});

test('the hub allows, denies, and a hub that is gone means no', async (t) => {
  const s = await startMcp(t);
  const hub = await scriptedHub(s.socket, (request) =>
    request.tool === 'Read'
      ? { ok: true, data: { allow: true, message: '' } }
      : { ok: true, data: { allow: false, message: 'the owner said no' } },
  );

  const input = { file_path: '/etc/hostname', nested: { n: [1, 2.5, null] } };
  assert.deepEqual(answerOf(await s.client.callTool(approve('Read', input))), {
    behavior: 'allow',
    updatedInput: input,
  });
  assert.deepEqual(answerOf(await s.client.callTool(approve('Bash', { command: 'rm -rf /' }))), {
    behavior: 'deny',
    message: 'the owner said no',
  });
  assert.deepEqual(hub.requests, [
    { cmd: 'approval-request', conversation: 'c_e2e', tool: 'Read', input },
    { cmd: 'approval-request', conversation: 'c_e2e', tool: 'Bash', input: { command: 'rm -rf /' } },
  ]);

  await hub.close();
  const gone = answerOf(await s.client.callTool(approve('Read', input)));
  assert.equal(gone.behavior, 'deny');
  assert.ok(
    gone.message.startsWith(`the hub cannot be reached, so the answer is no (the hub is not running (${s.socket}: `),
    gone.message,
  );
});

test('lines are answered one at a time, in order', async (t) => {
  const s = await startMcp(t);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const hub = await scriptedHub(s.socket, async () => {
    await held;
    return { ok: true, data: { allow: true, message: '' } };
  });
  t.after(() => hub.close());

  const order = [];
  const call = s.client.callTool(approve('Write', { file_path: '/tmp/x' })).then(() => order.push('call'));
  // Sent while the call waits for the owner: answered only after it.
  const ping = s.client.ping().then(() => order.push('ping'));
  const list = s.client.listTools().then(() => order.push('list'));
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(order, []);
  release();
  await Promise.all([call, ping, list]);
  assert.deepEqual(order, ['call', 'ping', 'list']);
});

// A real hub on a free port, stopped when the test ends.
async function startHub(t, home) {
  const hub = await startRealHub(home, treeOptions);
  t.after(() => hub.stop());
  return hub;
}

test('a real hub refuses a conversation it does not hold, and a stopped one means no', async (t) => {
  const home = privateHome(t);
  const hub = await startHub(t, home);
  const s = await startMcp(t, home);
  assert.deepEqual(answerOf(await s.client.callTool(approve('Write', { file_path: '/tmp/x', content: 'x' }))), {
    behavior: 'deny',
    message: 'the conversation is not open',
  });
  assert.equal(await hub.stop(), 0);
  const gone = answerOf(await s.client.callTool(approve('Read', { file_path: '/etc/hostname' })));
  assert.equal(gone.behavior, 'deny');
  assert.ok(gone.message.startsWith('the hub cannot be reached, so the answer is no ('), gone.message);
});
