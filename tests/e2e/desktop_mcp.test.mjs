// qm-desktop serve against the MCP SDK's own client over stdio, started the way MCP hosts start
// a server: version negotiation, ping, the tool list and the protocol's errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import pngjs from 'pngjs';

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

async function connect(version, args = ['serve', '--session', 'e2e', '--backend', 'fake']) {
  const home = mkdtempSync(join(tmpdir(), 'qm-desktop-e2e-'));
  const transport = new VersionedTransport(
    {
      command: bin,
      args,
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
    home,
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
      assert.equal(s.stderr(), 'qm-desktop: session e2e: fake desktop (data only)\n');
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

function textOf(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// One pixel of a decoded PNG as [r, g, b].
function pixel(png, x, y) {
  const at = (y * png.width + x) * 4;
  return [png.data[at], png.data[at + 1], png.data[at + 2]];
}

test('the fake desktop end to end: see, click, find, act, and every call in the action log', async () => {
  const s = await connect(undefined, ['serve', '--backend', 'fake', '--gate', 'allow', '--session', 'demo']);
  try {
    const { tools } = await s.client.listTools();
    assert.equal(tools.length, 28);
    assert.equal(tools[0].name, 'screenshot');
    assert.equal(tools[27].name, 'qm_speak');

    const shot = await s.client.callTool({ name: 'screenshot', arguments: {} });
    assert.equal(shot.isError, false);
    const image = shot.content.find((c) => c.type === 'image');
    assert.equal(image.mimeType, 'image/png');
    const png = pngjs.PNG.sync.read(Buffer.from(image.data, 'base64'));
    assert.equal(png.width, 1280);
    assert.equal(png.height, 800);
    assert.deepEqual(pixel(png, 10, 10), [40, 44, 52]);
    assert.deepEqual(pixel(png, 480, 320), [80, 160, 255]); // the "Dark style" block
    assert.deepEqual(pixel(png, 399, 320), [40, 44, 52]);

    const click = await s.client.callTool({ name: 'left_click', arguments: { coordinate: [480, 320] } });
    assert.equal(textOf(click), 'OK');
    assert.equal(click.isError, false);

    const found = textOf(await s.client.callTool({ name: 'a11y_find', arguments: { name: 'dark' } }));
    const ref = found.match(/^(e\d+) toggle button "Dark style" .*centre=\(480, 320\)/m);
    assert.ok(ref, found);
    const acted = await s.client.callTool({ name: 'a11y_action', arguments: { ref: ref[1] } });
    assert.equal(textOf(acted), "OK: click on 'Dark style'");
    assert.equal(textOf(await s.client.callTool({ name: 'cursor_position', arguments: {} })), '[480, 320]');
  } finally {
    await s.client.close();
  }
  try {
    const dir = join(s.home, 'data', 'quellmark', 'sessions', 'demo');
    const records = readFileSync(join(dir, 'actions.jsonl'), 'utf8').trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(
      records.map((r) => [r.seq, r.tool, r.verdict, r.ok]),
      [
        [1, 'screenshot', 'not asked', true],
        [2, 'left_click', 'allowed', true],
        [3, 'a11y_find', 'not asked', true],
        [4, 'a11y_action', 'allowed', true],
        [5, 'cursor_position', 'not asked', true],
      ],
    );
    assert.deepEqual(records[1].input, { coordinate: [480, 320] });
    assert.equal(records[0].thumb, '0001.png');
    const thumb = pngjs.PNG.sync.read(readFileSync(join(dir, 'thumbs', '0001.png')));
    assert.equal(thumb.width, 320);
    assert.equal(thumb.height, 200);
  } finally {
    rmSync(s.home, { recursive: true, force: true });
  }
});

test('without --gate allow and with no Quellmark running, actions are not done', async () => {
  const s = await connect(undefined, ['serve', '--backend', 'fake', '--session', 'demo']);
  try {
    assert.equal((await s.client.callTool({ name: 'screenshot', arguments: {} })).isError, false);
    const click = await s.client.callTool({ name: 'left_click', arguments: { coordinate: [480, 320] } });
    assert.equal(click.isError, true);
    const text = textOf(click);
    assert.ok(
      text.startsWith(
        'Not done: Quellmark is not running, so nothing can approve this action. Start it (quellmark --background), ' +
          'or ask the person to.',
      ),
      text,
    );
    assert.match(text, / Planned: left click at \(480, 320\) on 'Dark style' \(toggle button\)\. Do not retry/);
    // Looking still works.
    assert.equal(textOf(await s.client.callTool({ name: 'cursor_position', arguments: {} })), '[0, 0]');
  } finally {
    await s.close();
  }
});
