// qm-desktop serve --backend x11 driven by the MCP SDK's client on a private Xvfb with a GTK
// window, every action allowed by a stand-in terminal application (qm_desktop_x11_env).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import pngjs from 'pngjs';
import { LineChild } from './support/line_child.mjs';
import { EVENTUALLY_MS } from './support/timing.mjs';

const bin = process.env.QM_DESKTOP_BIN;
const envBin = process.env.QM_DESKTOP_X11_ENV;
for (const [name, path] of [['QM_DESKTOP_BIN', bin], ['QM_DESKTOP_X11_ENV', envBin]]) {
  if (!path || !existsSync(path)) throw new Error(`${name} must name a built program (got ${path ?? 'nothing'})`);
}

let desktop, env, client, stderr = '';

before(async () => {
  desktop = new LineChild(envBin);
  const [, display, home, , bx, by, ex, ey] = (await desktop.waitFor('env ')).split(' ');
  env = { display, home, button: [Number(bx), Number(by)], entry: [Number(ex), Number(ey)] };
  const transport = new StdioClientTransport({
    command: bin,
    args: ['serve', '--session', 't', '--backend', 'x11'],
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_RUNTIME_DIR: join(home, 'run'),
      DISPLAY: display,
      // No session bus: the accessibility side stays off, as on a bare X server.
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    },
    stderr: 'pipe',
  });
  transport.stderr?.on('data', (chunk) => (stderr += chunk));
  client = new Client({ name: 'qm-e2e-x11', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  desktop?.stop();
});

const textOf = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

test('the banner names the display and its size', () => {
  assert.match(stderr, new RegExp(`^qm-desktop: session t: x11 on ${env.display} \\(1280x800\\); accessibility: `));
});

test('screenshot is the screen as a capture beside it sees it', async () => {
  // Let the window draw its focused state first.
  desktop.send('focus');
  await desktop.waitFor('focused');
  await new Promise((resolve) => setTimeout(resolve, 300));
  const shot = await client.callTool({ name: 'screenshot', arguments: {} });
  assert.equal(shot.isError, false, textOf(shot));
  const image = shot.content.find((c) => c.type === 'image');
  assert.ok(image, 'an image came back');
  const ours = pngjs.PNG.sync.read(Buffer.from(image.data, 'base64'));
  assert.equal(ours.width, 1280);
  assert.equal(ours.height, 800);
  const path = join(env.home, 'beside.png');
  desktop.send(`capture ${path}`);
  await desktop.waitFor('captured');
  const beside = pngjs.PNG.sync.read(readFileSync(path));
  let differing = 0;
  const box = [Infinity, Infinity, -1, -1];
  for (let i = 0; i < ours.data.length; i += 4) {
    if (ours.data.readUInt32BE(i) !== beside.data.readUInt32BE(i)) {
      differing++;
      const x = (i / 4) % 1280, y = Math.floor(i / 4 / 1280);
      box[0] = Math.min(box[0], x); box[1] = Math.min(box[1], y); box[2] = Math.max(box[2], x); box[3] = Math.max(box[3], y);
    }
  }
  // The entry's blinking caret may differ between the two; nothing else does.
  assert.ok(differing < 200, `${differing} pixels differ within ${box}`);
});

test('left_click on the button clicks it', async () => {
  const click = await client.callTool({ name: 'left_click', arguments: { coordinate: env.button } });
  assert.equal(click.isError, false, textOf(click));
  await desktop.waitFor('clicked', EVENTUALLY_MS);
});

test('type puts the text into the entry', async () => {
  desktop.send('focus');
  await desktop.waitFor('focused');
  desktop.send('clear');
  await desktop.waitFor('cleared');
  const typed = await client.callTool({ name: 'type', arguments: { text: 'hello é€' } });
  assert.equal(typed.isError, false, textOf(typed));
  desktop.send('text');
  assert.equal(await desktop.waitFor('text '), 'text "hello é€"');
});
