// What a real `qm-hub serve` writes to its log file when something the owner should fix goes
// wrong: a Claude Code that cannot be started is one warning line naming the conversation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { Device, pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";

let root;
let hub;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-log-"));
  await mkdir(path.join(root, "config", "quellmark"), { recursive: true });
  await writeFile(
    path.join(root, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub.claude]\nbin = "${path.join(root, "nowhere", "claude")}"\n`,
  );
  hub = await startHub(root, { inherit: false, make: ["home", "config", "data", "state", "run"] });
});

after(async () => {
  await hub?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test("a worker that cannot be started is one warning line in the hub's log", async () => {
  const owner = await Device.create(hub, "Owner browser");
  await owner.pair(await pairingCode(hub.env));
  const s = await owner.open();
  const c = await s.ok("conversation.new", { title: "No Claude here" });
  const reply = await s.call("message.send", { conversation: c.id, text: "hello" });
  assert.equal(reply.ok, false);
  assert.equal(reply.error.code, "unavailable");

  const log = await readFile(path.join(root, "state", "quellmark", "qm-hub.log"), "utf8");
  const lines = log.split("\n").filter((l) => l.includes("cannot start the worker"));
  assert.equal(lines.length, 1, log);
  assert.match(
    lines[0],
    new RegExp(`^\\S+Z \\+\\d+\\.\\d{3}s WARN  qm_hub::workers: conversation ${c.id}: cannot start the worker: cannot start \\S+claude: .*hub\\.claude\\.bin`),
  );
  s.ws.close();
});
