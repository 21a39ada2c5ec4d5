// The comparison server of the approvals benchmark: the SDK's own McpServer over stdio with an
// approve tool that allows at once, shaped as qm-hub mcp's permission answer. Given a file, each
// answer first makes one record durable (a write and its fdatasync), as the hub's audit does:
//  - "append" (the default): a 4 KiB record added at the end of the file, as a plain server
//    would keep its log; each sync also commits the file's new size;
//  - "in-place": a file of 1,000 records written and synced once, then written over in turn, as
//    SQLite's write-ahead log is once checkpointed; the stricter comparison, since the hub's sync
//    then pays no change of size either.
const { closeSync, fdatasyncSync, fsyncSync, openSync, writeSync } = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'e2e', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = sdk('zod');

const kPage = 4096;
const kPages = 1000;
const inPlace = process.argv[3] === 'in-place';
const audit = process.argv[2] ? openSync(process.argv[2], 'w', 0o600) : undefined;
const record = Buffer.alloc(kPage, 0x61);
let next = 0;
if (audit !== undefined && inPlace) {
  for (let i = 0; i < kPages; i++) writeSync(audit, record);
  fsyncSync(audit);
}

const server = new McpServer({ name: 'sdk-baseline', version: '0.1.0' });
server.registerTool(
  'approve',
  {
    description: 'Ask the owner whether a tool call may run.',
    inputSchema: { tool_name: z.string(), input: z.object({}).passthrough(), tool_use_id: z.string().optional() },
  },
  async ({ input }) => {
    if (audit !== undefined) {
      if (inPlace) {
        writeSync(audit, record, 0, kPage, next * kPage);
        next = (next + 1) % kPages;
      } else {
        writeSync(audit, record);
      }
      fdatasyncSync(audit);
    }
    return { content: [{ type: 'text', text: JSON.stringify({ behavior: 'allow', updatedInput: input }) }] };
  },
);
process.on('exit', () => audit !== undefined && closeSync(audit));
server.connect(new StdioServerTransport());
