// The comparison server of the approvals benchmark: the SDK's own McpServer over stdio with an
// approve tool that allows at once, shaped as qm-hub mcp's permission answer. Given a file, each
// answer first appends a block to it and waits for its fdatasync, as a durable audit record does.
const { closeSync, fdatasyncSync, openSync, writeSync } = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'e2e', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = sdk('zod');

const audit = process.argv[2] ? openSync(process.argv[2], 'a', 0o600) : undefined;
const record = Buffer.alloc(512, 0x61);

const server = new McpServer({ name: 'sdk-baseline', version: '0.1.0' });
server.registerTool(
  'approve',
  {
    description: 'Ask the owner whether a tool call may run.',
    inputSchema: { tool_name: z.string(), input: z.object({}).passthrough(), tool_use_id: z.string().optional() },
  },
  async ({ input }) => {
    if (audit !== undefined) {
      writeSync(audit, record);
      fdatasyncSync(audit);
    }
    return { content: [{ type: 'text', text: JSON.stringify({ behavior: 'allow', updatedInput: input }) }] };
  },
);
process.on('exit', () => audit !== undefined && closeSync(audit));
server.connect(new StdioServerTransport());
