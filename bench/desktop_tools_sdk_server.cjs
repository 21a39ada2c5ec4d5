// The comparison server of the tool benchmark: the SDK's own McpServer over stdio doing the work
// qm-desktop does for three tools on the fake desktop: answering the pointer position; a left
// click with the same 8 ms input pauses and one action record appended to a log file; and a
// 1280x800 screenshot encoded as PNG (with pngjs).
const { createRequire } = require('node:module');
const fs = require('node:fs');
const path = require('node:path');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'e2e', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = sdk('zod');
const { PNG } = sdk('pngjs');

const log = fs.openSync(process.env.QM_BENCH_LOG, 'a', 0o600);
let seq = 0;
let pointer = [0, 0];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function record(tool, input, verdict, result) {
  const line = { t: Date.now(), seq: ++seq, tool, input, verdict, ok: true, result };
  fs.writeSync(log, JSON.stringify(line) + '\n');
}

// The fake desktop's picture: a dark screen with one blue block.
function picture() {
  const png = new PNG({ width: 1280, height: 800 });
  for (let y = 0; y < 800; y++) {
    for (let x = 0; x < 1280; x++) {
      const at = (y * 1280 + x) * 4;
      const block = x >= 400 && x < 560 && y >= 300 && y < 340;
      png.data[at] = block ? 80 : 40;
      png.data[at + 1] = block ? 160 : 44;
      png.data[at + 2] = block ? 255 : 52;
      png.data[at + 3] = 255;
    }
  }
  return PNG.sync.write(png, { colorType: 2 });
}

const server = new McpServer({ name: 'sdk-baseline', version: '0.1.0' });
server.registerTool('cursor_position', { description: 'Report where the pointer is.' }, async () => {
  const text = `[${pointer[0]}, ${pointer[1]}]`;
  record('cursor_position', {}, 'not asked', text);
  return { content: [{ type: 'text', text }] };
});
server.registerTool(
  'left_click',
  {
    description: 'Click the left button at coordinate.',
    inputSchema: { coordinate: z.array(z.number().int()).length(2).optional(), text: z.string().optional() },
  },
  async (args) => {
    if (args.coordinate) {
      pointer = args.coordinate;
      await sleep(8);
    }
    await sleep(8); // between press and release
    record('left_click', args, 'allowed', 'OK');
    return { content: [{ type: 'text', text: 'OK' }] };
  },
);
server.registerTool('screenshot', { description: 'Take a picture of the whole screen.' }, async () => {
  const png = picture();
  record('screenshot', {}, 'not asked', 'screenshot 1280x800');
  return { content: [{ type: 'image', data: png.toString('base64'), mimeType: 'image/png' }] };
});
server.connect(new StdioServerTransport());
