// qm-desktop serve against the MCP SDK's own client over stdio, started the way MCP hosts start
// a server: version negotiation, ping, the tool list and the protocol's errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const bin = process.env.QM_DESKTOP_BIN;
if (!bin || !existsSync(bin)) {
  throw new Error(`QM_DESKTOP_BIN must name the built qm-desktop (got ${bin ?? 'nothing'})`);
}

// Asks for a chosen protocol version and records the one the client settled on.
class VersionedTransport extends StdioClientTransport {
  constructor(params, version) {
    super(params);
    this.version = version;
    this.negotiated = undefined;
  }
  async send(message, options) {
    if (this.version && message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    }
    return super.send(message, options);
  }
  setProtocolVersion(version) {
    this.negotiated = version;
  }
}

async function connect(version) {
  const home = mkdtempSync(join(tmpdir(), 'qm-desktop-e2e-'));
  const transport = new VersionedTransport(
    {
      command: bin,
      args: ['serve', '--session', 'e2e', '--backend', 'fake'],
      env: {
        HOME: home,
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_DATA_HOME: join(home, 'data'),
        XDG_STATE_HOME: join(home, 'state'),
        XDG_RUNTIME_DIR: join(home, 'run'),
        ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      },
      stderr: 'pipe',
    },
    version,
  );
  let stderr = '';
  transport.stderr?.on('data', (chunk) => (stderr += chunk));
  const client = new Client({ name: 'qm-e2e', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    transport,
    stderr: () => stderr,
    close: async () => {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, `not an MCP error: ${e}`);
    assert.equal(e.code, code);
    assert.match(e.message, new RegExp(message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    return true;
  });
}

for (const version of ['2025-06-18', '2025-03-26', '2024-11-05']) {
  test(`protocol ${version}: negotiated, ping, tools, errors`, async () => {
    const s = await connect(version);
    try {
      assert.equal(s.transport.negotiated, version);
      assert.deepEqual(s.client.getServerVersion(), { name: 'qm-desktop', version: '0.1.0' });
      assert.deepEqual(s.client.getServerCapabilities(), { tools: { listChanged: false } });
      assert.match(s.client.getInstructions(), /^Quellmark's computer-use tools\./);
      assert.deepEqual(await s.client.ping(), {});
      const { tools } = await s.client.listTools();
      assert.ok(Array.isArray(tools));
      for (const t of tools) assert.equal(t.annotations.openWorldHint, false);
      await rejectsWith(s.client.request({ method: 'sampling/anything' }, EmptyResultSchema), -32601,
        'method not found: sampling/anything');
      await rejectsWith(s.client.callTool({ name: 'no_such_tool', arguments: {} }), -32602,
        'unknown tool "no_such_tool"');
      // Still answering after the errors.
      assert.deepEqual(await s.client.ping(), {});
      assert.equal(s.stderr(), '');
    } finally {
      await s.close();
    }
  });
}

test('a newer protocol than the server knows settles on 2025-06-18', async () => {
  const s = await connect(undefined); // the SDK asks for its own latest version
  try {
    assert.equal(s.transport.negotiated, '2025-06-18');
    assert.deepEqual(await s.client.ping(), {});
  } finally {
    await s.close();
  }
});
