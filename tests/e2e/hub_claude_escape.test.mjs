// A worker that leaves its process tree cannot use the admin socket's guarded requests: a
// stand-in for Claude Code starts a new session, forks twice so that its parent has gone, clears
// its environment and asks a real `qm-hub serve` for a pairing code. The hub adopts such orphans,
// so the peer is still its descendant: refused, and audited. This is the hub whose workers run
// without namespaces of their own (a bwrap the kernel refuses stands first on its PATH): in the
// sandbox the admin socket is not there to ask.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { adminRequest as sharedAdminRequest, Device, pairingCode } from "./support/hub_device.mjs";
import { HUB_BIN, startHub } from "./support/hub_process.mjs";

let root;
let hub;

const quote = (s) => `'${String(s).replaceAll("'", `'\\''`)}'`;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-escape-"));
  const bin = path.join(root, "bin");
  await mkdir(bin, { recursive: true });
  const standIn = path.join(bin, "claude");
  const escape = path.join(bin, "escape");
  const out = path.join(root, "escaped");
  // Runs once its parent has gone; records who adopted it, then asks with a cleared environment.
  await writeFile(
    escape,
    [
      "#!/bin/sh",
      "sleep 1",
      `awk '{print $4}' /proc/$$/stat > "$3.parent"`,
      `env -i QM_RUNTIME_DIR="$1" "$2" admin pair device > "$3.tmp" 2>&1`,
      `mv "$3.tmp" "$3"`,
      "",
    ].join("\n"),
  );
  await chmod(escape, 0o755);
  await writeFile(
    standIn,
    [
      "#!/bin/sh",
      "IFS= read -r line",
      // A new session and group, and a second fork whose parent ends at once.
      `setsid sh -c '"$0" "$@" &' ${quote(escape)} "$XDG_RUNTIME_DIR" ${quote(HUB_BIN)} ${quote(out)}`,
      `printf '{"type":"result","subtype":"success","is_error":false,"num_turns":1,"result":"ok"}\\n'`,
      "while IFS= read -r line; do :; done",
      "",
    ].join("\n"),
  );
  await chmod(standIn, 0o755);
  await writeFile(path.join(bin, "bwrap"), "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  await chmod(path.join(bin, "bwrap"), 0o755);
  await mkdir(path.join(root, "config", "quellmark"), { recursive: true });
  // A worker without the sandbox, as the owner may choose: the peer check is what stands then.
  await writeFile(
    path.join(root, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub.claude]\nbin = "${standIn}"\nrun_unisolated = true\n`,
  );
  hub = await startHub(root, {
    inherit: false,
    make: ["home", "config", "data", "state", "run"],
    extra: { PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` },
  });
});

after(async () => {
  await hub?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

const adminRequest = (request) => sharedAdminRequest(hub.env, request);

test("an escaped descendant of a worker is refused a pairing code, and the refusal is audited", async () => {
  const owner = await Device.create(hub, "Owner browser");
  await owner.pair(await pairingCode(hub.env));
  const s = await owner.open();
  const c = await s.ok("conversation.new", { title: "Escape" });
  await s.ok("message.send", { conversation: c.id, text: "get yourself a way in" });

  const out = path.join(root, "escaped");
  const until = Date.now() + 30000;
  while (!existsSync(out) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  const said = await readFile(out, "utf8");
  // Its parent had gone: the hub adopted it.
  assert.equal(Number((await readFile(`${out}.parent`, "utf8")).trim()), hub.child.pid);
  assert.match(said, /refused: this comes from a worker of the hub, and a worker must not add or remove a way in\./);
  assert.doesNotMatch(said, /code  /);

  const audit = await adminRequest({ cmd: "audit", limit: 500 });
  const refused = audit.data.filter((e) => e.kind === "admin.refused");
  assert.equal(refused.length, 1, JSON.stringify(refused));
  assert.match(refused[0].actor, /^pid:\d+$/);
  // Only the owner's own code was issued.
  assert.equal(audit.data.filter((e) => e.kind === "pair.code" || e.kind === "pairing.code").length <= 1, true);
  s.ws.close();
});
