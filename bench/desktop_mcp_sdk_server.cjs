// The comparison server of the MCP benchmark: the SDK's own McpServer over stdio, offering the
// same tool names and descriptions as the qm-desktop it is measured against.
const { createRequire } = require('node:module');
const path = require('node:path');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'e2e', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');

const tools = JSON.parse(process.env.QM_BENCH_TOOLS || '[]');
const server = new McpServer({ name: 'sdk-baseline', version: '0.1.0' });
for (const t of tools) {
  server.registerTool(t.name, { description: t.description, annotations: t.annotations }, async () => ({
    content: [{ type: 'text', text: 'OK' }],
  }));
}
if (tools.length === 0) {
  // Same empty list, but with the list handler in place.
  server.registerTool('unused', { description: 'unused' }, async () => ({ content: [] })).disable();
}
server.connect(new StdioServerTransport());
