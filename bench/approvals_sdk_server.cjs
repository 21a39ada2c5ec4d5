// The comparison server of the approvals benchmark: the SDK's own McpServer over stdio with an
// approve tool that allows at once, shaped as qm-hub mcp's permission answer.
const { createRequire } = require('node:module');
const path = require('node:path');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'e2e', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = sdk('zod');

const server = new McpServer({ name: 'sdk-baseline', version: '0.1.0' });
server.registerTool(
  'approve',
  {
    description: 'Ask the owner whether a tool call may run.',
    inputSchema: { tool_name: z.string(), input: z.object({}).passthrough(), tool_use_id: z.string().optional() },
  },
  async ({ input }) => ({ content: [{ type: 'text', text: JSON.stringify({ behavior: 'allow', updatedInput: input }) }] }),
);
server.connect(new StdioServerTransport());
