// qm-desktop serve --backend portal on a Wayland session, driven by the MCP SDK's client: the
// portal is the scripted fake on a private session bus and every action is allowed by a stand-in
// terminal application (qm_desktop_portal_env).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import pngjs from 'pngjs';
import { LineChild } from './support/line_child.mjs';

const bin = process.env.QM_DESKTOP_BIN;
const envBin = process.env.QM_DESKTOP_PORTAL_ENV;
for (const [name, path] of [['QM_DESKTOP_BIN', bin], ['QM_DESKTOP_PORTAL_ENV', envBin]]) {
  if (!path || !existsSync(path)) throw new Error(`${name} must name a built program (got ${path ?? 'nothing'})`);
}

let desktop, client, home, stderr = '';

// The fake's calls so far.
async function portalLog() {
  desktop.send('log');
  const lines = [];
  for (;;) {
    const line = (await desktop.waitFor(''));
    if (line === 'end') return lines;
    if (line.startsWith('log ')) lines.push(line.slice(4));
  }
}

before(async () => {
  desktop = new LineChild(envBin);
  let address;
  [, address, home] = (await desktop.waitFor('env ')).split(' ');
  // A 1280x800 picture and a stream of twice that size: input points are mapped into the stream.
  desktop.send(JSON.stringify({ shot: [1280, 800], streams: [[42, 2560, 1600]], restore_token: 'granted-once' }).replace(/^/, 'configure '));
  await desktop.waitFor('configured');
  const transport = new StdioClientTransport({
    command: bin,
    args: ['serve', '--session', 't', '--backend', 'portal'],
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_RUNTIME_DIR: join(home, 'run'),
      XDG_SESSION_TYPE: 'wayland',
      DBUS_SESSION_BUS_ADDRESS: address,
      PATH: process.env.PATH,
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    },
    stderr: 'pipe',
  });
  transport.stderr?.on('data', (chunk) => (stderr += chunk));
  client = new Client({ name: 'qm-e2e-portal', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  desktop?.stop();
});

const textOf = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

test('the banner names the portals and nothing is asked of them at start', async () => {
  assert.match(stderr, /^qm-desktop: session t: portals \(Screenshot, RemoteDesktop\); accessibility: /);
  assert.deepEqual(await portalLog(), []);
});

test('screenshot answers the portal\'s picture', async () => {
  const shot = await client.callTool({ name: 'screenshot', arguments: {} });
  assert.equal(shot.isError, false, textOf(shot));
  const image = shot.content.find((c) => c.type === 'image');
  assert.ok(image, 'an image came back');
  const png = pngjs.PNG.sync.read(Buffer.from(image.data, 'base64'));
  assert.equal(png.width, 1280);
  assert.equal(png.height, 800);
  // The fake's picture: green with a red corner.
  assert.deepEqual([...png.data.subarray(0, 4)], [255, 0, 0, 255]);
  assert.deepEqual([...png.data.subarray(4, 8)], [10, 200, 30, 255]);
  const log = await portalLog();
  assert.equal(log.length, 1);
  assert.match(log[0], /^Screenshot /);
});

test('left_click sets up the session once and clicks at the point mapped into the stream', async () => {
  const click = await client.callTool({ name: 'left_click', arguments: { coordinate: [100, 100] } });
  assert.equal(click.isError, false, textOf(click));
  const setUp = (await portalLog()).slice(1);
  assert.deepEqual(setUp.slice(0, 4).map((l) => l.split(' ')[0]), ['CreateSession', 'SelectDevices', 'SelectSources', 'Start']);
  // The picture was taken before the stream was known: its pixels were the screen's.
  assert.deepEqual(setUp.slice(4), [
    'NotifyPointerMotionAbsolute 42 100.0 100.0', 'NotifyPointerButton 272 1', 'NotifyPointerButton 272 0',
  ]);

  // A picture taken now knows the stream's size.
  const shot = await client.callTool({ name: 'screenshot', arguments: {} });
  assert.equal(shot.isError, false, textOf(shot));
  const again = await client.callTool({ name: 'left_click', arguments: { coordinate: [100, 100] } });
  assert.equal(again.isError, false, textOf(again));
  const log = await portalLog();
  assert.deepEqual(log.slice(-3), [
    'NotifyPointerMotionAbsolute 42 200.0 200.0', 'NotifyPointerButton 272 1', 'NotifyPointerButton 272 0',
  ]);
  assert.equal(log.filter((l) => l.startsWith('CreateSession')).length, 1);

  // The permission is kept for the next run, readable by the user alone.
  const token = join(home, 'data', 'quellmark', 'private', 'agent-remote-desktop-restore-token');
  assert.equal(readFileSync(token, 'utf8'), 'granted-once');
  assert.equal(statSync(token).mode & 0o777, 0o600);
});
