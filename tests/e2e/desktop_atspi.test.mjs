// qm-desktop serve --backend x11 on a private Xvfb and session bus with at-spi2-core and the GTK
// demo application (qm_desktop_atspi_env), driven by the MCP SDK's client: once with the bus,
// once with its address broken.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EVENTUALLY_MS } from './support/timing.mjs';

const bin = process.env.QM_DESKTOP_BIN;
const envBin = process.env.QM_DESKTOP_ATSPI_ENV;
for (const [name, path] of [['QM_DESKTOP_BIN', bin], ['QM_DESKTOP_ATSPI_ENV', envBin]]) {
  if (!path || !existsSync(path)) throw new Error(`${name} must name a built program (got ${path ?? 'nothing'})`);
}

let desktop, env;

// The lines qm-demo printed, relayed by the desktop helper.
const appLines = [];

async function nextAppLine(ms = EVENTUALLY_MS) {
  const deadline = Date.now() + ms;
  while (appLines.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
  return appLines.shift();
}

// The first line of the desktop helper: env <display> <home> <bus address>.
function startDesktop() {
  desktop = spawn(envBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => reject(new Error('the desktop helper did not come up within 60 s')), 60000);
    desktop.stdout.setEncoding('utf8');
    desktop.stdout.on('data', (chunk) => {
      buffer += chunk;
      for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line.startsWith('app ')) {
          appLines.push(line.slice(4));
          continue;
        }
        clearTimeout(timer);
        const [word, display, home, bus] = line.split(' ');
        if (word !== 'env') reject(new Error(`unexpected line ${line}`));
        resolve({ display, home, bus });
      }
    });
    desktop.on('exit', (code) => reject(new Error(`the desktop helper ended with ${code}`)));
  });
}

// A served qm-desktop on that desktop with the given session bus address; its banner collected.
async function serve(busAddress) {
  const transport = new StdioClientTransport({
    command: bin,
    args: ['serve', '--session', 't', '--backend', 'x11'],
    env: {
      HOME: env.home,
      XDG_CONFIG_HOME: join(env.home, 'config'),
      XDG_DATA_HOME: join(env.home, 'data'),
      XDG_STATE_HOME: join(env.home, 'state'),
      XDG_RUNTIME_DIR: join(env.home, 'run'),
      DISPLAY: env.display,
      DBUS_SESSION_BUS_ADDRESS: busAddress,
      GSETTINGS_BACKEND: 'memory',
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    },
    stderr: 'pipe',
  });
  const served = { stderr: '' };
  transport.stderr?.on('data', (chunk) => (served.stderr += chunk));
  served.client = new Client({ name: 'qm-e2e-atspi', version: '1.0.0' });
  await served.client.connect(transport);
  return served;
}

const textOf = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

before(async () => {
  env = await startDesktop();
});

after(() => {
  desktop?.stdin.end();
});

test('with the accessibility bus: the banner, the tree and the status', async () => {
  const served = await serve(env.bus);
  try {
    assert.match(served.stderr, /; accessibility: AT-SPI\n/);
    const tree = await served.client.callTool({ name: 'a11y_tree', arguments: { app: 'qm-demo' } });
    assert.equal(tree.isError, false, textOf(tree));
    const listing = textOf(tree);
    assert.match(listing, /^e\d+ frame "QM Demo"/m);
    assert.match(listing, /^  e\d+ button "Send" .*actions=Click/m);
    assert.match(listing, /^  e\d+ button "Delete account"/m);

    const status = await served.client.callTool({ name: 'a11y_status', arguments: {} });
    assert.equal(status.isError, false, textOf(status));
    const report = JSON.parse(textOf(status));
    assert.equal(report.accessibility_bus, true);
    assert.equal(report.applications, 2);
    assert.equal(report.detail, 'the accessibility bus answers');
  } finally {
    await served.client.close();
  }
});

test('windows, a search and an action through the accessibility bus', async () => {
  const served = await serve(env.bus);
  try {
    const windows = await served.client.callTool({ name: 'windows_list', arguments: {} });
    assert.equal(windows.isError, false, textOf(windows));
    const lines = textOf(windows);
    // The GTK window once, under its X11 id with the accessibility title and application.
    assert.match(lines, /^x11:0x[0-9a-f]+ "QM Demo" \(qm-demo\)/m);
    assert.doesNotMatch(lines, /atspi:.*"QM Demo"/);
    assert.match(lines, /^x11:0x[0-9a-f]+ "qm xterm" \(/m);

    const found = await served.client.callTool({ name: 'a11y_find', arguments: { name: 'send' } });
    assert.equal(found.isError, false, textOf(found));
    const ref = textOf(found).match(/^(e\d+) button "Send"/m)?.[1];
    assert.ok(ref, textOf(found));
    appLines.length = 0;
    const acted = await served.client.callTool({ name: 'a11y_action', arguments: { ref } });
    assert.equal(textOf(acted), 'OK: Click done');
    assert.equal(await nextAppLine(), 'clicked');

    // A button of an application whose name says Quellmark is the person's.
    const own = await served.client.callTool({ name: 'a11y_find', arguments: { name: 'send', app: 'quellmark' } });
    const ownRef = textOf(own).match(/^(e\d+) button "Send"/m)?.[1];
    assert.ok(ownRef, textOf(own));
    const refused = await served.client.callTool({ name: 'a11y_action', arguments: { ref: ownRef } });
    assert.equal(refused.isError, true);
    assert.match(textOf(refused), /inside Quellmark's own window \('quellmark-test'\)/);
  } finally {
    await served.client.close();
  }
});

// The id of the window the window manager calls active, as xprop prints it.
function activeWindow() {
  const line = execFileSync('xprop', ['-root', '_NET_ACTIVE_WINDOW'], { env: { ...process.env, DISPLAY: env.display } }).toString();
  const id = line.match(/window id # (0x[0-9a-f]+)/)?.[1];
  assert.ok(id, line);
  return Number.parseInt(id, 16);
}

test('window_focus raises a window and refuses the terminal application\'s own', async () => {
  const served = await serve(env.bus);
  try {
    const lines = textOf(await served.client.callTool({ name: 'windows_list', arguments: {} }));
    const demo = lines.match(/^(x11:0x[0-9a-f]+) "QM Demo"/m)?.[1];
    const xterm = lines.match(/^(x11:0x[0-9a-f]+) "qm xterm"/m)?.[1];
    const own = lines.match(/^(x11:0x[0-9a-f]+) "Quellmark Test"/m)?.[1];
    assert.ok(demo && xterm && own, lines);

    for (const id of [demo, xterm]) {
      const focused = await served.client.callTool({ name: 'window_focus', arguments: { id } });
      assert.equal(focused.isError, false, textOf(focused));
      const wanted = Number.parseInt(id.slice(4), 16);
      const deadline = Date.now() + EVENTUALLY_MS;
      while (activeWindow() !== wanted && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.equal(activeWindow(), wanted, id);
    }

    // The stand-in terminal application would say yes; its own window is still not raised.
    const before = activeWindow();
    const refused = await served.client.callTool({ name: 'window_focus', arguments: { id: own } });
    assert.equal(refused.isError, true);
    assert.match(textOf(refused), /inside Quellmark's own window \('Quellmark Test'\)/);
    assert.equal(activeWindow(), before);
  } finally {
    await served.client.close();
  }
});

test('with the bus address broken: no accessibility, said everywhere', async () => {
  const served = await serve(`unix:path=${join(env.home, 'no-such-bus')}`);
  try {
    assert.match(served.stderr, /; accessibility: none\n/);
    const tree = await served.client.callTool({ name: 'a11y_tree', arguments: {} });
    assert.equal(tree.isError, true);
    assert.match(textOf(tree), /^no accessibility tree: no session bus: .*Switch accessibility on with a11y_enable/);
    const status = await served.client.callTool({ name: 'a11y_status', arguments: {} });
    const report = JSON.parse(textOf(status));
    assert.equal(report.accessibility_bus, false);
    assert.equal(report.applications, null);
    assert.match(report.detail, /^no session bus: /);
  } finally {
    await served.client.close();
  }
});
