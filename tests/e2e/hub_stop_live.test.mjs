// A real `qm-hub serve` stopped by SIGTERM while everything that runs in the background is busy: a
// Claude Code stand-in working, a pane send watching a shell that never goes quiet, the tailnet
// published and as many connections that never finish their request as the listener lets in
// before a sign-in. The hub ends at once (every thread it started joined
// within its grace, none left running), its worker is ended, and the audit log is whole.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Device, pairingCode } from "./support/hub_device.mjs";
import { startFakeTerminal } from "./support/fake_terminal.mjs";
import { startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS, LATENESS_MS } from "./support/timing.mjs";

// The listener's share for connections that have not signed in.
const CONNECTIONS = 16;

const root = mkdtempSync(join(tmpdir(), "qm-hub-stop-live-"));
after(() => rmSync(root, { recursive: true, force: true }));

async function until(what, check) {
  const by = Date.now() + EVENTUALLY_MS;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > by) throw new Error(`not within ${EVENTUALLY_MS} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Processes whose command line names `path` (the stand-in's pid inside a sandbox is not ours to see).
const running = (path) =>
  readdirSync("/proc").filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(path);
    } catch {
      return false;
    }
  });

// The threads of the hub serving a connection.
const connectionThreadsOf = (pid) => {
  try {
    return readdirSync(`/proc/${pid}/task`).filter((t) => {
      try {
        return readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim() === "hub-conn";
      } catch {
        return false;
      }
    }).length;
  } catch {
    return 0;
  }
};

test("SIGTERM with live work joins every thread the hub started", async () => {
  // Claude Code stand-in: says it started, then reads its input until it is ended.
  const started = join(root, "work", "claude.started");  // where the worker may write
  const claude = join(root, "claude");
  writeFileSync(claude, `#!/bin/sh\necho started >> '${started}'\ncat > /dev/null\n`, { mode: 0o755 });
  const calls = join(root, "tailscale.calls");
  const status = join(root, "status.json");
  writeFileSync(status, JSON.stringify({ BackendState: "Running", Self: { DNSName: "box.tail0.ts.net." } }));
  const tailscale = join(root, "tailscale");
  writeFileSync(tailscale, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${calls}'\n[ "$1" = status ] && cat '${status}'\nexit 0\n`, {
    mode: 0o755,
  });
  const work = join(root, "work");
  mkdirSync(work, { recursive: true });
  mkdirSync(join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(root, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub.claude]\nbin = "${claude}"\ncwd = "${work}"\n\n[hub.tailnet]\nserve = true\n`,
    { mode: 0o600 },
  );
  const hub = await startHub(root, {
    inherit: false,
    make: ["home", "config", "data", "state", "run"],
    extra: { QM_TAILSCALE_BIN: tailscale },
  });
  const terminal = await startFakeTerminal(hub.env, { tmux: join(root, "tmux.sock") });
  const held = [];
  try {
    assert.match(readFileSync(calls, "utf8"), /^serve --bg /m, "the tailnet is published");
    const owner = await Device.create(hub, "Owner browser");
    await owner.pair(await pairingCode(hub.env));
    const s = await owner.open();
    assert.equal(s.first.type, "connected", JSON.stringify(s.first));

    // A Claude Code worker at work.
    const c = await s.ok("conversation.new", { title: "busy" });
    await s.ok("message.send", { conversation: c.id, text: "hello" });
    await until("the stand-in runs", () => existsSync(started) && running(claude).length > 0);

    // A pane send watching its pane until it is quiet, which it never is.
    const p = await s.ok("conversation.new", { target: "pane", pane: 1 });
    await s.ok("message.send", { conversation: p.id, text: "while :; do date +%s%N; sleep 0.2; done" });
    const by = Date.now() + EVENTUALLY_MS;
    for (;;) {
      const shown = await s.ok("pane.read", { tab: 1 });
      if (/^\d{19}$/m.test(shown.text)) break;
      assert.ok(Date.now() < by, `the shell's output never showed: ${shown.text}`);
      await new Promise((r) => setTimeout(r, 50));
    }

    // Connections that never finish their request head.
    const port = Number(hub.address.split(":").pop());
    for (let i = 0; i < CONNECTIONS; ++i) {
      const socket = net.connect(port, "127.0.0.1");
      socket.on("error", () => {});
      await once(socket, "connect");
      socket.write("GET /healthz HTTP/1.1\r\n");
      held.push(socket);
    }
    await until("a thread per connection", () => connectionThreadsOf(hub.child.pid) >= CONNECTIONS);

    const exited = once(hub.child, "exit");
    const t0 = Date.now();
    hub.child.kill("SIGTERM");
    const [code] = await exited;
    const took = Date.now() - t0;
    assert.equal(code, 0, hub.stderr());
    // The listeners' 2 s and the workers' 5 s grace, with room for a busy machine.
    assert.ok(took < 7000 + LATENESS_MS, `the stop took ${took} ms`);
    assert.doesNotMatch(hub.stderr(), /did not end within/);
    assert.doesNotMatch(hub.stderr(), /threads still running/);
    assert.deepEqual(running(claude), [], "the Claude Code stand-in was ended");

    // The audit log is whole: its first entry the start, the stop among its last.
    const kinds = execFileSync("sqlite3", ["-readonly", join(root, "data", "quellmark", "hub", "audit.db"), "SELECT kind FROM audit ORDER BY id"], {
      encoding: "utf8",
    })
      .trim()
      .split("\n");
    assert.equal(kinds[0], "start");
    assert.ok(kinds.includes("stop"), kinds.join(" "));
  } finally {
    for (const socket of held) socket.destroy();
    await terminal.close();
    await hub.stop();
  }
});
