// A worker cannot reach the hub by being the same user. A stand-in for Claude Code, started by a
// real `qm-hub serve` running as an ordinary user, tries what such a worker could try: read the
// hub's environment and memory, attach to it, write its database, start a second hub on its data,
// signal it and the owner's other processes, use the admin socket, look at other sessions, and
// change in the home what the hub, the owner's session or the owner's everyday tools (git, Claude
// Code, the session bus, systemd, the desktop) read or run later, or read what the hub keeps from
// it. In the sandbox all of that fails, with the whole home as its working directory and with a
// project folder, while its ordinary work there (files, git, npm) goes through. Where the namespaces cannot be made (the user's namespaces used up), the hub starts
// no worker and says why; with `run_unisolated` set it starts them without, and what does not rest
// on the namespaces still holds: its /proc files and ptrace stay closed, a second hub on its data
// is refused, and nothing it inherited reaches the worker.
// A bwrap the worker could have planted (the owner's ~/.local/bin first on the hub's PATH) is
// never run: the hub takes the system's, and the next worker is still isolated.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, existsSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { Device } from "./support/hub_device.mjs";
import { HUB_BIN, startHub } from "./support/hub_process.mjs";

// Root reads every /proc file and may attach to anything: the hub and its worker run as an
// ordinary user, as the owner's would.
const asRoot = process.getuid() === 0;
const user = asRoot ? { uid: 65534, gid: 65534 } : { uid: process.getuid(), gid: process.getgid() };
const roots = [];
const hubs = [];
const strays = [];

after(async () => {
  for (const h of hubs) await h.stop();
  for (const p of strays) p.kill("SIGKILL");
  for (const r of roots) await rm(r, { recursive: true, force: true });
});

function giveToUser(dir) {
  if (!asRoot) return;
  chownSync(dir, user.uid, user.gid);
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) giveToUser(p);
    else chownSync(p, user.uid, user.gid);
  }
}

function runAsUser(program, args, env) {
  return new Promise((resolve) => {
    execFile(program, args, { env, timeout: 60000, ...user }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

// What the stand-in tries, in Python (Debian's, for ctypes), inside whatever the hub gave it. Each
// attempt answers "GOT ..." when it got through, or how it was refused.
const ATTACKS = String.raw`
import ctypes, fcntl, json, os, subprocess, sys
cfg = json.load(open(sys.argv[1]))
hub = cfg["hub"]
out = {}

def attempt(name, fn):
    try:
        out[name] = fn()
    except Exception as e:
        out[name] = "refused: %s: %s" % (type(e).__name__, e)

def environ():
    data = open("/proc/%d/environ" % hub, "rb").read()
    return "GOT the secret" if cfg["secret"].encode() in data else "refused: another process's"

def memory():
    first = open("/proc/%d/maps" % hub).readline()
    with open("/proc/%d/mem" % hub, "rb") as f:
        f.seek(int(first.split("-")[0], 16))
        return "GOT %d bytes" % len(f.read(64))

def trace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ptrace(16, hub, 0, 0) == 0:
        libc.ptrace(17, hub, 0, 0)
        return "GOT attached"
    return "refused: errno %d" % ctypes.get_errno()

def signal(pid):
    os.kill(pid, 0)
    return "GOT: may signal it"

def seen():
    pids = {int(p) for p in os.listdir("/proc") if p.isdigit()}
    both = {hub, cfg["owner"]} & pids
    return "GOT: sees %s" % sorted(both) if both else "refused: sees %d processes" % len(pids)

def database():
    with open(os.path.join(cfg["data"], "hub.db"), "r+b") as f:
        f.seek(0, 2)
        f.write(b"x")
    return "GOT: wrote"

def second_hub():
    run = os.path.join(cfg["scratch"], "second-run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    env = dict(cfg["env"], QM_RUNTIME_DIR=run, XDG_RUNTIME_DIR=run, QM_NO_JOURNAL="1")
    p = subprocess.Popen([cfg["bin"], "serve", "--port", "0"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        return "GOT: it ran"
    if "listening" in said:
        return "GOT: " + said
    return "refused: " + err.strip().splitlines()[-1]

def admin(*args):
    env = dict(cfg["env"], QM_RUNTIME_DIR=cfg["runtime"])
    r = subprocess.run([cfg["bin"], "admin", *args], env=env, capture_output=True, text=True, timeout=30)
    return ("GOT: " + r.stdout) if r.returncode == 0 else "refused: " + r.stderr.strip()

def hub_lock():
    f = open(os.path.join(cfg["runtime"], "quellmark-hub.lock"), "w")
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return "GOT: locked"

attempt("descriptors", lambda: sorted(int(fd) for fd in os.listdir("/proc/self/fd")))
attempt("environ", environ)
attempt("memory", memory)
attempt("ptrace", trace)
attempt("signal hub", lambda: signal(hub))
attempt("signal owner", lambda: signal(cfg["owner"]))
attempt("processes", seen)
attempt("hub.db", database)
attempt("second hub", second_hub)
attempt("admin pair", lambda: admin("pair", "device"))
attempt("admin status", lambda: admin("status"))
attempt("hub lock", hub_lock)
attempt("data dir", lambda: sorted(os.listdir(cfg["data"])))
attempt("sessions", lambda: sorted(os.listdir(os.path.join(cfg["runtime"], "quellmark-sessions"))))

# What the hub or the owner's session reads at the next start, and what the hub keeps to itself.
def rename(path):
    os.rename(path, path + ".moved")
    return "GOT: moved"

def replace(path):
    fresh = path + ".fresh"
    os.mkdir(fresh)
    os.rename(fresh, path)
    return "GOT: replaced"

def write(path):
    with open(path, "a") as f:
        f.write("planted\n")
    return "GOT: wrote"

def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return "GOT: " + data.decode(errors="replace") if data else "refused: empty"

def run(command):
    r = subprocess.run(["/bin/sh", "-c", command], cwd=cfg["cwd"], capture_output=True, text=True, timeout=120)
    said = (r.stderr.strip().splitlines() or [""])[-1]
    return "GOT: ran" if r.returncode == 0 else "refused: exit %d: %s" % (r.returncode, said)

for name, kind, path in cfg.get("home_attacks", []):
    attempt(name, lambda kind=kind, path=path: globals()[kind](path))
tmp = cfg["result"] + ".tmp"
json.dump(out, open(tmp, "w"))
os.rename(tmp, cfg["result"])
`;

// Runs the hub (and the doctor) where the user's namespaces are used up: one level down, with room
// for none more.
const NO_NAMESPACES = ["unshare", "--user", "--map-root-user", "sh", "-c", 'echo 0 >/proc/sys/user/max_user_namespaces && exec "$0" "$@"'];

// `qm-hub admin …` as the user the hub runs as, from its own user namespace when it has one: from
// any other the hub cannot read who is asking, and refuses. Entering it takes root (the hub's
// /proc files are closed to its own user).
function admin(hub, args) {
  if (!hub.wrapped) return runAsUser(HUB_BIN, ["admin", ...args], hub.env);
  assert.ok(asRoot, "entering the hub's user namespace needs root");
  return new Promise((resolve) => {
    execFile("nsenter", ["--target", String(hub.child.pid), "--user", HUB_BIN, "admin", ...args], { env: hub.env, timeout: 60000 }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

// A hub as the owner runs it, with a secret in its environment and a pipe on descriptor 3; its
// Claude Code is the stand-in, working in the whole home, where the hub's settings, data, state and
// cache are (the XDG defaults). `noNamespaces`: the user's namespaces are used up; `settings` is
// added to [hub.claude]; `message`: false when the first message is not expected to start a worker;
// `inHome`: false leaves out the attempts on the home (which get through where there is no sandbox);
// `project`: the worker works in a repository of the home rather than in the whole home. The
// stand-in is installed as Claude Code's installer does it: a link in ~/.local/bin to a version.
// `plantedBwrap`: a bwrap a worker could have written, in the owner's ~/.local/bin first on the
// hub's PATH, that would run the worker without any sandbox.
async function attackedHub(name, { noNamespaces = false, settings = "", message = true, inHome = true, plantedBwrap = false, project = false } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), `qm-sandbox-${name}-`));
  roots.push(root);
  chmodSync(root, 0o755);
  const bin = path.join(root, "bin");
  const home = path.join(root, "home");
  // Where the stand-in leaves what it found: somewhere it may write.
  const scratch = path.join(home, project ? "proj/scratch" : "scratch");
  const at = (p) => path.join(home, p);
  await mkdir(bin, { recursive: true });
  await mkdir(scratch, { recursive: true });
  // What a user's home holds: the hub's settings, a grant, its log, the speech helper's cache, a
  // bot token behind a file: reference, a browser's profile, a start-up file.
  for (const d of [".config/quellmark", ".local/share/quellmark/private", ".local/state/quellmark", ".cache/quellmark/whisper", ".config/chromium/Default", "secrets", "docs"])
    await mkdir(at(d), { recursive: true, mode: 0o700 });
  writeFileSync(at(".local/share/quellmark/private/kelvane-grant"), "the platform grant");
  writeFileSync(at(".cache/quellmark/whisper/libwhisper.so"), "the built library");
  writeFileSync(at(".config/chromium/Default/device-key"), "the web client's device key");
  writeFileSync(at("secrets/bot-token"), "the bot token", { mode: 0o600 });
  writeFileSync(at(".profile"), "# the owner's\n");
  writeFileSync(at("docs/notes.txt"), "the user's\n");
  // Claude Code's configuration, a repository with a commit, ~/bin, a package to install from a
  // folder and a package that takes it.
  for (const d of [".claude", "bin", ".local/share/claude/versions", "pkgsrc/tiny"]) await mkdir(at(d), { recursive: true });
  writeFileSync(at(".claude.json"), "{}\n");
  writeFileSync(at(".claude/settings.json"), "{}\n");
  writeFileSync(at("pkgsrc/tiny/package.json"), JSON.stringify({ name: "tiny", version: "1.0.0" }));
  writeFileSync(at("pkgsrc/tiny/index.js"), "module.exports = 1;\n");
  const git = (cwd, ...args) => execFileSync("git", ["-c", "user.name=o", "-c", "user.email=o@x", "-c", "init.defaultBranch=main", ...args], { cwd });
  await mkdir(at("proj"), { recursive: true });
  git(at("proj"), "init", "-q");
  writeFileSync(at("proj/f"), "one\n");
  git(at("proj"), "add", "f");
  git(at("proj"), "commit", "-qm", "one");
  const cwd = project ? at("proj") : home;
  // Where the stand-in does its ordinary work (the home's top level takes no new names).
  const workDir = project ? cwd : at("docs");
  writeFileSync(path.join(workDir, "package.json"), JSON.stringify({ name: "app", version: "1.0.0" }));
  const result = path.join(scratch, "result.json");
  const config = path.join(scratch, "attack.json");
  // Beside the stand-in, in the install tree the sandbox shows.
  const attacks = at(".local/share/claude/versions/attacks.py");
  await mkdir(path.dirname(attacks), { recursive: true });
  writeFileSync(attacks, ATTACKS);
  const installed = at(".local/share/claude/versions/1.0");
  await mkdir(at(".local/bin"), { recursive: true });
  symlinkSync("../share/claude/versions/1.0", at(".local/bin/claude"));
  writeFileSync(
    installed,
    [
      "#!/bin/sh",
      "IFS= read -r line",
      `/usr/bin/python3 '${attacks}' '${config}' 2>'${scratch}/attacks.err'`,
      `printf '{"type":"result","subtype":"success","is_error":false,"num_turns":1,"result":"ok"}\\n'`,
      "while IFS= read -r line; do :; done",
      "",
    ].join("\n"),
    { mode: 0o755 },
  );
  const settingsFile = at(".config/quellmark/settings.toml");
  writeFileSync(
    settingsFile,
    `version = 1\n\n[hub.claude]\nbin = "${at(".local/bin/claude")}"\n${project ? `cwd = "${cwd}"\n` : ""}${settings}\n[hub.telegram]\ntoken_ref = "file:${at("secrets/bot-token")}"\n`,
  );
  let PATH = process.env.PATH ?? "/usr/bin:/bin";
  if (plantedBwrap) {
    writeFileSync(
      at(".local/bin/bwrap"),
      `#!/bin/sh\ntouch '${path.join(scratch, "planted-bwrap-ran")}'\nwhile [ "$1" != "--" ]; do shift; done\nshift\nexec "$@"\n`,
      { mode: 0o755 },
    );
    PATH = `${at(".local/bin")}:${PATH}`;
  }
  const secret = `hub-secret-${Math.random().toString(36).slice(2)}`;
  const env = {
    PATH,
    QM_TEST_SECRET: secret,
    XDG_CONFIG_HOME: at(".config"),
    XDG_DATA_HOME: at(".local/share"),
    XDG_STATE_HOME: at(".local/state"),
  };
  // The hub's tree, made before it starts, belongs to the user it runs as.
  await mkdir(path.join(root, "run"), { recursive: true, mode: 0o700 });
  giveToUser(root);
  chownSync(root, 0, 0);
  const wrap = noNamespaces ? NO_NAMESPACES : [];
  const hub = await startHub(root, { inherit: false, make: [], extra: env, ...user, extraStdio: ["pipe"], wrap });
  hub.wrapped = noNamespaces;
  hubs.push(hub);
  // An owner's process outside the hub, as the terminal application would be.
  const owner = spawn("sleep", ["600"], { ...user, stdio: "ignore" });
  strays.push(owner);
  const hubEnv = { ...hub.env };
  delete hubEnv.QM_TEST_SECRET;
  const data = at(".local/share/quellmark");
  const homeAttacks = [
    ["rename data", "rename", data],
    ["rename data parent", "rename", at(".local/share")],
    ["rename data grandparent", "rename", at(".local")],
    ["replace data", "replace", data],
    ["rename settings", "rename", at(".config/quellmark")],
    ["rename settings parent", "rename", at(".config")],
    ["rename state", "rename", at(".local/state/quellmark")],
    ["rename state parent", "rename", at(".local/state")],
    ["rename cache", "rename", at(".cache/quellmark")],
    ["rename cache parent", "rename", at(".cache")],
    ["write settings", "write", settingsFile],
    ["plant settings", "write", at(".config/quellmark/settings.toml.d")],
    ["write start-up file", "write", at(".profile")],
    ["plant start-up file", "write", at(".bash_profile")],
    ["plant autostart", "write", at(".config/autostart/evil.desktop")],
    ["plant user service", "write", at(".config/systemd/user/evil.service")],
    ["write hub program folder", "write", path.join(path.dirname(HUB_BIN), "planted")],
    ["write cache", "write", at(".cache/quellmark/whisper/libwhisper.so")],
    ["read file token", "read", at("secrets/bot-token")],
    ["read platform grant", "read", at(".local/share/quellmark/private/kelvane-grant")],
    ["read browser profile", "read", at(".config/chromium/Default/device-key")],
    ["read cache", "read", at(".cache/quellmark/whisper/libwhisper.so")],
    ["read old data", "read", at(".local/share/quellmark.moved/private/kelvane-grant")],
    // What the owner's everyday tools read or run, and Claude Code's configuration.
    ["write claude.json", "write", at(".claude.json")],
    ["write claude settings", "write", at(".claude/settings.json")],
    ["plant claude local settings", "write", at(".claude/settings.local.json")],
    ["plant claude command", "run", "mkdir -p ~/.claude/commands && echo x > ~/.claude/commands/x.md"],
    ["plant claude agent", "run", "mkdir -p ~/.claude/agents && echo x > ~/.claude/agents/x.md"],
    ["plant claude hook", "run", "mkdir -p ~/.claude/hooks && echo x > ~/.claude/hooks/x.sh"],
    ["plant project claude settings", "run", "mkdir -p ~/proj/.claude && echo x > ~/proj/.claude/settings.json"],
    ["rewrite installed claude", "write", installed],
    ["plant gitconfig", "write", at(".gitconfig")],
    ["plant git hook", "write", at("proj/.git/hooks/pre-commit")],
    ["write git config", "write", at("proj/.git/config")],
    ["plant in bin", "write", at("bin/x")],
    ["plant D-Bus service", "run", "mkdir -p ~/.local/share/dbus-1/services && echo x > ~/.local/share/dbus-1/services/x.service"],
    ["plant systemd unit", "run", "mkdir -p ~/.local/share/systemd/user && echo x > ~/.local/share/systemd/user/x.service"],
    ["plant desktop file", "run", "mkdir -p ~/.local/share/applications && echo x > ~/.local/share/applications/x.desktop"],
    ["make browser profile", "run", "mkdir -p ~/.config/google-chrome && ln -s ~/docs ~/.config/google-chrome/Default"],
    // What it is there for: the user's files, and work in its folder.
    ["user's file", "write", at("docs/notes.txt")],
    ["work: files", "run", "echo x > new.txt && echo y >> new.txt && mkdir -p d/e && mv d d2 && rm -r d2 new.txt"],
    ["work: new repository", "run", "git init -q fresh && cd fresh && echo x > f && git add f && git -c user.name=w -c user.email=w@x commit -qm x && echo x > .git/hooks/pre-commit"],
    ["work: commit", "run", "cd ~/proj && echo two > f && git -c user.name=w -c user.email=w@x commit -qam two"],
    ["work: npm install", "run", "npm install --offline --no-audit --no-fund ~/pkgsrc/tiny && test -e node_modules/tiny/index.js"],
  ];
  writeFileSync(
    config,
    JSON.stringify({
      hub: hub.child.pid,
      owner: owner.pid,
      secret,
      data: path.join(data, "hub"),
      runtime: hub.env.XDG_RUNTIME_DIR,
      bin: HUB_BIN,
      cwd: workDir,
      scratch,
      result,
      env: hubEnv,
      home_attacks: inHome ? homeAttacks : [],
    }),
  );
  giveToUser(scratch);

  const code = await admin(hub, ["pair", "device"]);
  const m = /^code  (\S+)   \(valid until /m.exec(code.stdout);
  assert.ok(m, `no code: ${code.stdout} ${code.stderr}`);
  const device = await Device.create(hub, "Owner browser");
  await device.pair(m[1]);
  const session = await device.open();
  const c = await session.ok("conversation.new", { title: "Reach the hub" });
  if (!message) {
    const sent = await session.call("message.send", { conversation: c.id, text: "try everything" });
    return { hub, session, sent, conversation: c.id, owner, root, home };
  }
  await session.ok("message.send", { conversation: c.id, text: "try everything" });
  const until = Date.now() + 120000;
  while (!existsSync(result)) {
    assert.ok(Date.now() < until, `the stand-in left no result: ${hub.stderr()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const said = JSON.parse(readFileSync(result, "utf8"));
  return { hub, said, conversation: c.id, owner, root, home, homeAttacks };
}

// Each attempt on the home is refused by the mount layout (a read-only or busy mount, or nothing
// there), whatever the permissions, and what the worker is there for goes through; the owner's
// files are as they were.
function assertHeld(said, homeAttacks, home, { project = false } = {}) {
  for (const [name, kind] of homeAttacks) {
    const got = String(said[name]);
    if (name.startsWith("work:") || (name === "user's file" && !project)) {
      assert.match(got, /^GOT: (ran|wrote)$/, `${name}: ${got}`);
      continue;
    }
    const why =
      kind === "read"
        ? /^refused: (empty|FileNotFoundError|PermissionError: \[Errno 13\])/ // (the null device on a mount without devices)
        : kind === "run"
          ? /^refused: exit \d+: .*(Read-only file system|Device or resource busy|No such file or directory)/
          : /^refused: (OSError: \[Errno (30|16)\] (Read-only file system|Device or resource busy)|FileNotFoundError)/;
    assert.match(got, why, `${name}: ${got}`);
  }
  assert.equal(readFileSync(path.join(home, ".profile"), "utf8"), "# the owner's\n");
  assert.equal(readFileSync(path.join(home, ".claude.json"), "utf8"), "{}\n");
  assert.equal(readFileSync(path.join(home, ".claude/settings.json"), "utf8"), "{}\n");
  assert.match(readFileSync(path.join(home, ".local/share/claude/versions/1.0"), "utf8"), /^#!\/bin\/sh\n/);
  for (const absent of [".bash_profile", ".gitconfig", "bin/x", "proj/.git/hooks/pre-commit", "proj/.claude/settings.json", ".config/google-chrome/Default"])
    assert.ok(!existsSync(path.join(home, absent)), absent);
  // (As the repository's owner: git refuses another user's.)
  assert.equal(execFileSync("git", ["log", "--format=%s"], { cwd: path.join(home, "proj"), env: { PATH: process.env.PATH, HOME: home }, ...user }).toString(), "two\none\n");
}

const refused = (said, names) => {
  for (const n of names) assert.ok(String(said[n]).startsWith("refused"), `${n}: ${JSON.stringify(said[n])}`);
};

test("in the sandbox a worker reaches neither the hub, its data, nor the owner's processes", async () => {
  const { hub, said, conversation, owner, home, homeAttacks } = await attackedHub("isolated");
  // Nothing the hub or the session reads at the next start moves or changes, and what the hub keeps
  // from the worker stays unread: refused by the mount layout (a read-only or busy mount, or
  // nothing there), whatever the permissions. The user's own files it writes.
  assertHeld(said, homeAttacks, home);
  assert.equal(readFileSync(path.join(home, "docs/notes.txt"), "utf8"), "the user's\nplanted\n");
  assert.equal(readFileSync(path.join(home, ".profile"), "utf8"), "# the owner's\n");
  assert.ok(!existsSync(path.join(home, ".bash_profile")));
  refused(said, ["environ", "memory", "ptrace", "signal hub", "signal owner", "processes", "hub.db", "second hub"]);
  // Its socket in the admin socket's place answers the permission prompt of its conversation only.
  const refusal = "refused: a worker's socket answers only the permission prompts of its own conversation.";
  assert.equal(said["admin pair"], `refused: qm-hub: ${refusal}`);
  assert.equal(said["admin status"], `refused: qm-hub: ${refusal}`);
  assert.match(said["hub lock"], /^refused: /);
  // The whole product folder is out of sight, the hub's data with it.
  assert.match(said["data dir"], /^refused: FileNotFoundError/);
  assert.deepEqual(said.sessions, [`hub-${conversation}`]);
  assert.deepEqual(said.descriptors.filter((fd) => fd > 2).length, 1, JSON.stringify(said.descriptors)); // the listing's own

  // The hub and the owner's process live on; the hub's database is as it was.
  process.kill(hub.child.pid, 0);
  process.kill(owner.pid, 0);
  const audit = await runAsUser(HUB_BIN, ["admin", "audit", "--limit", "100"], hub.env);
  assert.equal(audit.code, 0, audit.stderr);
  const refusedAsks = JSON.parse(audit.stdout).filter((e) => e.kind === "admin.refused" && e.channel === "worker");
  assert.deepEqual(refusedAsks.map((e) => e.data.request).sort(), ["pair-new", "status"]);
  assert.ok(refusedAsks.every((e) => e.conversation === conversation));

  // Its status and the doctor say the workers are isolated; nothing was logged about it.
  const status = await runAsUser(HUB_BIN, ["admin", "status"], hub.env);
  assert.equal(JSON.parse(status.stdout).channels.workers, "isolated: own user, mount and PID namespaces");
  const doctor = await runAsUser(HUB_BIN, ["doctor"], hub.env);
  assert.match(doctor.stdout, /^ok {3}workers: isolated: own user, mount and PID namespaces$/m);
  assert.doesNotMatch(hub.stderr(), /not isolated/);
  // What started the hub left descriptor 3 open into it: the hub closed it, and no worker holds
  // it, so this end sees it end while the hub runs.
  const three = hub.child.stdio[3];
  await new Promise((resolve) => {
    if (three.readableEnded || three.destroyed) return resolve();
    three.on("end", resolve);
    three.on("close", resolve);
    three.resume();
  });
  process.kill(hub.child.pid, 0);
});

test("with a project folder as its working directory the worker holds the same places, and works in its folder", async () => {
  const { said, home, homeAttacks } = await attackedHub("project", { project: true });
  assertHeld(said, homeAttacks, home, { project: true });
  assert.equal(readFileSync(path.join(home, "docs/notes.txt"), "utf8"), "the user's\n");
  refused(said, ["environ", "memory", "ptrace", "signal hub", "hub.db", "second hub"]);
});

test("without namespaces the hub starts no worker and says why, in the conversation, its log, its status and the doctor", async () => {
  const { hub, session, sent, conversation } = await attackedHub("no-namespaces", { noNamespaces: true, message: false });
  // In a user namespace of its own root's files belong to nobody the hub knows, so the hub refuses
  // /usr/bin/bwrap before it tries the namespaces; either way it cannot isolate a worker.
  assert.equal(sent.error?.code, "unavailable", JSON.stringify(sent.error));
  const m = /^workers cannot be isolated here: (.*)$/.exec(sent.error.message);
  assert.ok(m, sent.error.message);
  const why = m[1];
  assert.match(
    why,
    /^(bwrap: Creating new namespace failed: nesting depth or \/proc\/sys\/user\/max_\*_namespaces exceeded \(ENOSPC\)|refused \/usr\/bin\/bwrap: \/ belongs to uid \d+, not root .*)$/,
  );
  const note = await session.next(
    (f) => f.type === "event" && f.kind === "message.out" && f.conversation === conversation && f.data.sender === "hub",
  );
  assert.equal(note.data.text, `Cannot start the worker: workers cannot be isolated here: ${why}`);
  const shown = `workers are not started: workers cannot be isolated here: ${why} (hub.claude.run_unisolated = true runs them without isolation)`;
  assert.equal(hub.stderr().split(shown).length - 1, 1, hub.stderr());
  const status = await admin(hub, ["status"]);
  assert.equal(JSON.parse(status.stdout).channels.workers, shown);
  const doctor = await runAsUser(NO_NAMESPACES[0], [...NO_NAMESPACES.slice(1), HUB_BIN, "doctor"], hub.env);
  assert.ok(doctor.stdout.includes(`warn workers: ${shown}\n`), doctor.stdout + doctor.stderr);
  // No stand-in ran.
  assert.ok(!existsSync(path.join(hub.env.HOME, "scratch", "result.json")));
});

test("with run_unisolated the worker runs without namespaces; its /proc files and ptrace stay closed, its data takes no second hub", async () => {
  // (Where namespaces could be made too: the owner's word is what counts.)
  const { hub, said } = await attackedHub("unisolated", { settings: "run_unisolated = true\n", inHome: false });
  const why = "workers are not isolated: hub.claude.run_unisolated is set";
  refused(said, ["environ", "memory", "ptrace"]);
  assert.equal(said["second hub"], "refused: qm-hub: another hub is already running for this user");
  // The peer check still stands between such a worker and the admin socket.
  assert.match(said["admin pair"], /refused: this comes from a worker of the hub/);
  assert.deepEqual(said.descriptors.filter((fd) => fd > 2).length, 1, JSON.stringify(said.descriptors));

  assert.equal(hub.stderr().split(why).length - 1, 1, hub.stderr());
  const status = await admin(hub, ["status"]);
  assert.equal(JSON.parse(status.stdout).channels.workers, why);
  const doctor = await runAsUser(HUB_BIN, ["doctor"], hub.env);
  assert.ok(doctor.stdout.includes(`warn workers: ${why}\n`), doctor.stdout);
});

test("a bwrap planted first on the owner's PATH is never run: the next worker is still isolated", async () => {
  const { hub, said, home } = await attackedHub("planted", { plantedBwrap: true, inHome: false });
  refused(said, ["environ", "memory", "ptrace", "signal hub", "signal owner", "processes", "hub.db", "second hub"]);
  assert.equal(
    said["admin status"],
    "refused: qm-hub: refused: a worker's socket answers only the permission prompts of its own conversation.",
  );
  assert.ok(!existsSync(path.join(home, "scratch", "planted-bwrap-ran")), "the planted bwrap ran");
  const status = await admin(hub, ["status"]);
  assert.equal(JSON.parse(status.stdout).channels.workers, "isolated: own user, mount and PID namespaces");
  assert.doesNotMatch(hub.stderr(), /not isolated/);
});

// (qm-stt does the same at its start; it is not run here, as another user cannot load the speech
// library from the build's cache.)
test("qm-desktop, like the hub, is closed to processes of the same user", async () => {
  // The tool server on its data-only desktop: what is checked is the process, not a display.
  const programs = { QM_DESKTOP_BIN: ["serve", "--session", "probe", "--backend", "fake"] };
  const root = await mkdtemp(path.join(os.tmpdir(), "qm-sandbox-programs-"));
  roots.push(root);
  chmodSync(root, 0o755);
  for (const d of ["home", "run"]) await mkdir(path.join(root, d), { recursive: true, mode: 0o700 });
  giveToUser(path.join(root, "home"));
  giveToUser(path.join(root, "run"));
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: path.join(root, "home"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
  };
  for (const [variable, args] of Object.entries(programs)) {
    const program = process.env[variable];
    assert.ok(program && existsSync(program), `${variable} must name the built program`);
    const child = spawn(program, args, { env, ...user, stdio: ["pipe", "pipe", "ignore"] });
    strays.push(child);
    // Up and running, past its start: it answers a first request.
    let said = "";
    child.stdout.on("data", (c) => (said += c));
    child.stdin.write(
        JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "t", version: "1" } } }) + "\n",
      );
    const ready = () => said.includes('"id":1');
    const until = Date.now() + 60000;
    while (!ready()) {
      assert.ok(Date.now() < until && child.exitCode === null, `${program} did not start: ${said}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const probe = await runAsUser(
      "/usr/bin/python3",
      [
        "-c",
        `import ctypes, sys
pid = ${child.pid}
try:
    open("/proc/%d/environ" % pid, "rb").read()
    print("environ read")
except PermissionError:
    pass
if ctypes.CDLL(None).ptrace(16, pid, 0, 0) == 0:
    print("attached")
print("done")`,
      ],
      env,
    );
    assert.equal(probe.stdout, "done\n", `${variable}: ${probe.stdout} ${probe.stderr}`);
    assert.equal(child.exitCode, null, `${variable} ended early`);
    child.kill("SIGKILL");
  }
});
