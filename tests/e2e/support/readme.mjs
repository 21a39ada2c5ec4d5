// The README as a newcomer reads it: its ```toml blocks, copied as they stand.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO = fileURLToPath(new URL("../../..", import.meta.url));

// The README's ```toml block that sets up `table`, without the indentation of its list item.
export function readmeBlock(table) {
  const readme = readFileSync(join(REPO, "README.md"), "utf8");
  for (const m of readme.matchAll(/^([ \t]*)```toml\n([\s\S]*?)^[ \t]*```$/gm)) {
    const indent = m[1];
    const lines = m[2].split("\n").map((l) => (l.startsWith(indent) ? l.slice(indent.length) : l));
    if (lines.some((l) => l.trim() === `[${table}]`)) return lines.join("\n");
  }
  assert.fail(`README.md has no \`\`\`toml block with [${table}]: a newcomer cannot switch it on from the README`);
}
