// The web client's message renderer in Node against `marked` on the same texts, same run (never a gate):
//  - a 12,000-character reply of the kind Claude Code writes: our reader and the page elements it
//    makes, against marked.parse to HTML; aim: within 2x of marked's time (median of many runs);
//  - the hostile set at n and 2n characters; aim: doubling an input at most doubles the time.
// React's own serialisation is timed apart, for information.
// Usage: node web_markdown_bench.mjs (after scripts/setup; marked is a development package of the web client)
import { mkdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { compareRounds, formatRatios, smokeOr } from "./compare.mjs";

// React's production build, as the page uses.
process.env.NODE_ENV = "production";
const web = fileURLToPath(new URL("../src/qm-hub/web/", import.meta.url));
const require = createRequire(join(web, "package.json"));
const esbuild = require("esbuild");
const out = join(web, "node_modules", ".qm-bench");
mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: [join(web, "src", "MessageText.tsx"), join(web, "src", "markdown.ts")],
  bundle: true,
  format: "esm",
  platform: "node",
  jsx: "automatic",
  external: ["react", "react-dom"],
  outdir: out,
  outExtension: { ".js": ".mjs" },
  logLevel: "error",
});
const md = await import(pathToFileURL(join(out, "MessageText.mjs")).href);
const { parseBlocks } = await import(pathToFileURL(join(out, "markdown.mjs")).href);
const { marked } = require("marked");
const { createElement } = require("react");
const { renderToStaticMarkup } = require("react-dom/server");

// Page elements all the way down: components are called, as React would when rendering.
function touch(node) {
  if (node === null || typeof node !== "object") return 0;
  if (Array.isArray(node)) return node.reduce((a, n) => a + touch(n), 0);
  let count = 1;
  if (typeof node.type === "function") count += touch(node.type === md.CodeBlock ? null : node.type(node.props));
  return count + touch(node.props?.children);
}
const ours = (text) => touch(md.renderBlocks(parseBlocks(text), "b"));
const theirs = (text) => marked.parse(text, { async: false }).length;
const serialised = (text) => renderToStaticMarkup(createElement(md.MessageText, { text })).length;

function reply(size) {
  const parts = [];
  let i = 0;
  while (parts.join("\n").length < size) {
    i++;
    parts.push(
      `## Step ${i}: check \`src/module_${i}.ts\``,
      "",
      `I looked at **the handler** in *module ${i}* and found that \`read_config()\` returns _early_ when the file ` +
        `is missing; see [the docs](https://docs.example.org/config#step-${i}) and https://example.org/issues/${i}.`,
      "",
      "- first, move the check into `load()`",
      "- then keep the ~~old~~ fallback for one release",
      "  - with a warning in the log",
      `${i}. run the tests again`,
      "",
      "```ts",
      `export function load(path: string): Config {`,
      `  const text = readFileSync(path, "utf8"); // step ${i}`,
      "  return parse(text);",
      "}",
      "```",
      "",
      "| file | change | lines |",
      "|:--|:--|--:|",
      `| module_${i}.ts | **moved** the check | ${i * 3} |`,
      `| test_${i}.ts | new case | ${i * 7} |`,
      "",
      "> Note: nothing else reads this file.",
      "",
    );
  }
  return parts.join("\n").slice(0, size);
}

const hostile = [
  ["stars", (n) => "*".repeat(n)],
  ["stars and letters", (n) => "*a".repeat(n / 2)],
  ["nested brackets", (n) => "[".repeat(n / 2) + "]".repeat(n / 2)],
  ["nested links", (n) => "[a](".repeat(n / 4) + ")".repeat(n / 4)],
  ["backtick runs", (n) => "`".repeat(n / 2) + " " + "`".repeat(n / 2 - 1)],
  ["unclosed fences", (n) => "```x\n~~~~\n".repeat(n / 10)],
  ["one long line", (n) => "word http://e.org/x ".repeat(n / 20)],
];

function time(fn, text, minMs = 300, minSamples = 5) {
  minMs = smokeOr(minMs, 1);
  minSamples = smokeOr(minSamples, 1);
  fn(text);
  const samples = [];
  const start = performance.now();
  while (performance.now() - start < minMs || samples.length < minSamples) {
    const t0 = performance.now();
    fn(text);
    samples.push(performance.now() - t0);
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

const text = reply(12000);
// Alternating rounds: whichever side ran first paid for the warming of the other's shared paths,
// which swung a fixed order's ratio between 0.28 and 0.90.
const r = await compareRounds(
  9,
  async () => time(ours, text, 300),
  async () => time(theirs, text, 300),
);
const c = time(serialised, text, 1500);
console.log(`reply of ${text.length} characters:`);
console.log(`  ${formatRatios("ours (reader and page elements) against marked.parse to HTML", r, "<= 2")}`);
console.log(`  ours serialised by React ${c.toFixed(3)} ms (median; for information)`);

// marked is timed on smaller inputs: some of these take it seconds at our sizes.
console.log("hostile inputs (median ms): ours at n = 256 KiB and 2n; marked at 32 KiB and 2n");
let linear = true;
for (const [name, make] of hostile) {
  const n = smokeOr(1 << 18, 1 << 12);
  const o1 = time(ours, make(n));
  const o2 = time(ours, make(2 * n));
  const m1 = time(theirs, make(n / 8), 100, 3);
  const m2 = time(theirs, make(n / 4), 100, 3);
  const ratio = o2 / o1;
  // A little above 2 is noise; quadratic work would show 4.
  if (ratio > 2.5) linear = false;
  console.log(
    `  ${name.padEnd(18)} ours ${o1.toFixed(1)} -> ${o2.toFixed(1)} (x${ratio.toFixed(2)})   marked ${m1.toFixed(1)} -> ${m2.toFixed(1)} (x${(m2 / m1).toFixed(2)})`,
  );
}
console.log(`  aim: doubling at most doubles the time   ${linear ? "met" : "NOT met"}`);
rmSync(out, { recursive: true, force: true });
