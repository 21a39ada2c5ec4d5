// The fake terminal application (tests/support's qm_fake_terminal) on the hub's control socket:
// tabs in memory or backed by tmux, and typing held as a question until the hub answers it.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";

export const FAKE_TERMINAL_BIN = process.env.QM_FAKE_TERMINAL;

// options: { tabs: [ids], tmux: tmux socket path, holdQuestions: bool }.
// Returns { stderr(), close() }; close() ends it (and its tmux server) and waits for that.
export async function startFakeTerminal(env, { tabs = [1], tmux, holdQuestions = false } = {}) {
  if (!FAKE_TERMINAL_BIN || !existsSync(FAKE_TERMINAL_BIN))
    throw new Error(`QM_FAKE_TERMINAL must name the built qm_fake_terminal (got ${FAKE_TERMINAL_BIN ?? "nothing"})`);
  const args = ["--socket", path.join(env.XDG_RUNTIME_DIR, "quellmark.sock")];
  for (const tab of tabs) args.push("--tab", String(tab));
  if (tmux) args.push("--tmux", tmux);
  if (holdQuestions) args.push("--hold-questions");
  const child = spawn(FAKE_TERMINAL_BIN, args, { stdio: ["pipe", "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  let err = "";
  child.stderr.on("data", (c) => (err += c));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the fake terminal did not start: ${err}`)), 15000);
    let out = "";
    child.stdout.on("data", (c) => {
      out += c;
      if (out.includes("ready\n")) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the fake terminal ended (${code}): ${err}`));
    });
  });
  return {
    stderr: () => err,
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}
