// The real Claude Code CLI from npm, run by a hub under test: a wrapper that points it at a fake
// Messages API (the hub clears the environment of what it runs, so the wrapper sets it). The
// wrapper writes no file: in the worker sandbox its own folder is read-only, and a test that needs
// the CLI's process finds it under the hub's in /proc.
import { existsSync, realpathSync } from "node:fs";
import { chmod, copyFile, link, mkdir, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeMessagesApi } from "./fake_messages_api.mjs";
import { startHub } from "./hub_process.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, "..", "node_modules", "@anthropic-ai");

// The CLI's own binary: the platform package's, else the one the package's install put in place.
export function claudeBinary() {
  for (const candidate of [join(modules, "claude-code-linux-x64", "claude"), join(modules, "claude-code", "bin", "claude.exe")])
    if (existsSync(candidate)) return candidate;
  throw new Error(`Claude Code is not installed under ${modules}: run scripts/setup`);
}

// The binary where a worker's sandbox can run it: its /tmp is a private one, so a clone below /tmp
// has the CLI linked (else copied) into `dir`, the wrapper's own folder, which the sandbox shows.
async function visibleClaudeBinary(dir) {
  const binary = realpathSync(claudeBinary());
  if (!binary.startsWith("/tmp/")) return binary;
  const beside = join(dir, "claude-code");
  // Never copied onto a link of itself, which would empty the original.
  await rm(beside, { force: true });
  await link(binary, beside).catch(() => copyFile(binary, beside));
  return beside;
}

const quote = (s) => `'${String(s).replaceAll("'", `'\\''`)}'`;

// Writes `dir/claude` running the CLI against `apiUrl`.
export async function writeClaudeWrapper(dir, apiUrl) {
  await mkdir(dir, { recursive: true });
  const wrapper = join(dir, "claude");
  await writeFile(
    wrapper,
    [
      "#!/bin/sh",
      `export ANTHROPIC_BASE_URL=${quote(apiUrl)}`,
      "export ANTHROPIC_API_KEY=sk-ant-test-dummy",
      "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "export CLAUDE_CODE_MAX_RETRIES=1",
      `exec ${quote(await visibleClaudeBinary(dir))} "$@"`,
      "",
    ].join("\n"),
  );
  await chmod(wrapper, 0o755);
  return wrapper;
}

// A hub under test whose Claude Code conversations run the real CLI in `root/work` (with
// `wholeHome`, no working directory is set: the CLI works in the whole home), against a fake
// Messages API that answers with `respond`; `settings` is added to the settings file and `extra`
// to the hub's environment.
export async function startClaudeHub(root, respond, settings = "", extra = {}, { wholeHome = false } = {}) {
  const work = join(root, wholeHome ? "home" : "work");
  await mkdir(work, { recursive: true, mode: 0o700 });
  const api = await startFakeMessagesApi(respond);
  const wrapper = await writeClaudeWrapper(join(root, "bin"), api.url);
  await mkdir(join(root, "config", "quellmark"), { recursive: true });
  await writeFile(
    join(root, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub.claude]\nbin = "${wrapper}"\n${wholeHome ? "" : `cwd = "${work}"\n`}${settings}`,
  );
  const hub = await startHub(root, { inherit: false, make: ["home", "config", "data", "state", "run"], extra });
  return { work, api, hub };
}
