// A real `qm-hub serve --port 0` under a private HOME and XDG tree.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";

export const HUB_BIN = process.env.QM_HUB_BIN;

// Settings of the caller that would leak into the hub under test.
const CALLER_SETTINGS = /^(HOME|XDG_|QM_|KELVANE_)/;

// The hub's environment under `root`.
//   inherit: false keeps only PATH (and ASAN_OPTIONS) of the caller; true keeps the rest of
//            process.env except the keys `drop` matches.
//   flat:    HOME is `root` itself rather than `root/home`.
//   make:    the directories (home, config, data, state, run) created beforehand, mode 0700.
//   noJournal: sets QM_NO_JOURNAL so the hub logs to stderr only.
//   extra:   variables set last (stand-in programs named through QM_ variables, for example).
export function hubEnv(root, { inherit = true, drop = CALLER_SETTINGS, flat = false, make = ["run"], noJournal = true, extra = {} } = {}) {
  const dirs = {
    home: flat ? root : join(root, "home"),
    config: join(root, "config"),
    data: join(root, "data"),
    state: join(root, "state"),
    run: join(root, "run"),
  };
  for (const name of make) mkdirSync(dirs[name], { recursive: true, mode: 0o700 });
  const env = {};
  if (inherit) {
    for (const [k, v] of Object.entries(process.env)) if (!drop.test(k)) env[k] = v;
  } else {
    env.PATH = process.env.PATH ?? "/usr/bin:/bin";
    if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.run,
  });
  if (noJournal) env.QM_NO_JOURNAL = "1";
  Object.assign(env, extra);
  return env;
}

// Starts the hub and waits for its "qm-hub listening on ADDR box BOX" line. `uid` and `gid` run it
// as another user; `extraStdio` hands it descriptors 3 and up (as a shell or a pipe would).
// Returns {child, address, box, env, stderr(), stop()}; stop() sends SIGTERM (SIGKILL after
// `killAfter` ms) and resolves to the exit code, or the signal when it died of one.
// `port` 0 (the default) takes a free one; a hub started again on the same root can keep its
// predecessor's so that pages opened on it reconnect. `wrap`: a program and its arguments that
// run the hub (given last, with its own arguments), as the one that starts it.
export async function startHub(root, { timeout = 30000, killAfter = 10000, port = 0, uid, gid, extraStdio = [], wrap = [], ...envOptions } = {}) {
  if (!HUB_BIN || !existsSync(HUB_BIN))
    throw new Error(`QM_HUB_BIN must name the built qm-hub (got ${HUB_BIN ?? "nothing"})`);
  const env = hubEnv(root, envOptions);
  const [program, ...before] = wrap.length ? [...wrap, HUB_BIN] : [HUB_BIN];
  const child = spawn(program, [...before, "serve", "--port", String(port)], {
    env,
    stdio: ["ignore", "pipe", "pipe", ...extraStdio],
    ...(uid === undefined ? {} : { uid, gid }),
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  let out = "";
  let err = "";
  child.stderr.on("data", (c) => (err += c));
  let listening;
  try {
    listening = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`qm-hub did not listen within ${timeout / 1000} s: ${err}`)), timeout);
      child.stdout.on("data", (c) => {
        out += c;
        const m = /qm-hub listening on (\S+) box (\S+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(m);
        }
      });
      child.once("exit", (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`qm-hub ended early (${code ?? signal}): ${err}`));
      });
    });
  } catch (e) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await exited;
    throw e;
  }
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), killAfter);
      await exited;
      clearTimeout(timer);
    }
    return exited;
  };
  return { child, address: listening[1], box: listening[2], env, stderr: () => err, stop };
}
