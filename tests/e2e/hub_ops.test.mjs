// A real `qm-hub serve` driven the way a browser drives it: a code from `qm-hub admin pair device`,
// a WebCrypto device key, fetch for /v1/info and /v1/pair, and the ws package for the session.
// The terminal application is a scripted Unix socket in the hub's runtime directory.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { Device, pairingCode as pairingCodeOf, startFakeApp as startFakeAppOf } from "./support/hub_device.mjs";
import { startHub as startRealHub } from "./support/hub_process.mjs";

let root;
let env;
let hub;
let base;
let app;

async function startHub() {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-ops-"));
  const started = await startRealHub(root, {
    inherit: false,
    make: ["home", "config", "data", "state", "run"],
    noJournal: false,
  });
  env = started.env;
  return started;
}

const pairingCode = () => pairingCodeOf(env);
const startFakeApp = (answer) => startFakeAppOf(env, answer);

before(async () => {
  hub = await startHub();
  base = `http://${hub.address}`;
});

after(async () => {
  app?.close();
  await hub?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test("info, pairing, sign-in and every read, scope and revoke operation", async () => {
  const info = await (await fetch(`${base}/v1/info`)).json();
  assert.deepEqual(Object.keys(info), ["protocol", "version", "box", "boxKey", "account", "relay"]);
  assert.equal(info.protocol, 1);
  assert.equal(info.box, hub.box);
  assert.equal(info.boxKey.length, 87);
  assert.equal(info.account.mode, "off");
  assert.equal(info.account.clientId, "quellmark");
  assert.equal(info.relay, null);

  const wrong = await fetch(`${base}/v1/pair`, { method: "POST", body: "{}" });
  assert.equal(wrong.status, 400);
  assert.deepEqual(await wrong.json(), { error: "bad request" });

  const owner = await Device.create(hub, "Owner browser");
  const paired = await owner.pair(await pairingCode());
  assert.equal(paired.boxId, hub.box);
  assert.equal(paired.boxKey, info.boxKey);
  const used = await fetch(`${base}/v1/pair`, {
    method: "POST",
    body: JSON.stringify({ code: "AAAA-AAAA", name: "x", publicKey: owner.publicKey }),
  });
  assert.equal(used.status, 403);
  assert.deepEqual(await used.json(), { error: "refused" });

  const a = await owner.open();
  assert.equal(a.first.type, "connected", JSON.stringify(a.first));
  assert.equal(a.first.device, owner.id);
  assert.deepEqual(a.first.scope, paired.scope);

  const status = await a.ok("status");
  assert.deepEqual(Object.keys(status), [
    "version", "box", "uptimeSecs", "cut", "clients", "devices", "chatAccounts", "conversations", "workers",
    "pendingApprovals", "openCodes", "account", "auditEntries", "pairLockoutSecs",
  ]);
  assert.equal(status.box, hub.box);
  assert.equal(status.clients, 1);
  assert.equal(status.devices, 1);
  assert.equal(status.pairLockoutSecs, null);

  const snapshot = await a.ok("snapshot");
  assert.deepEqual(Object.keys(snapshot), ["head", "epoch", "box", "conversations", "approvals", "channels", "status"]);
  assert.deepEqual(Object.keys(snapshot.status), Object.keys(status));
  assert.equal(typeof snapshot.channels.listen, "string");

  // Panes: first with no terminal application, then with one that answers.
  const down = await a.call("pane.list");
  assert.deepEqual(down.error, { code: "unavailable", message: "quellmark is not running" });
  app = await startFakeApp((cmd) =>
    cmd.cmd === "tab-list"
      ? { ok: true, data: [{ id: 1, title: "zsh", active: true, exited: false }] }
      : cmd.tab === 1
        ? { ok: true, data: { text: "\u001b[1;32mok\u001b[0m\r\n" } }
        : { ok: false, error: "no such tab" },
  );
  assert.deepEqual(await a.ok("pane.list"), [
    { id: 1, title: "zsh", profile: null, agent: null, active: true, exited: false },
  ]);
  assert.deepEqual(await a.ok("pane.read", { tab: 1 }), { tab: 1, text: "ok\n" });
  assert.deepEqual((await a.call("pane.read", { tab: 2 })).error, { code: "unavailable", message: "no such tab" });
  assert.deepEqual((await a.call("pane.read", {})).error, { code: "bad_request", message: "tab is required" });

  const history = await a.call("conversation.history", { id: "c_none" });
  assert.deepEqual(history.error, { code: "not_found", message: "no conversation c_none" });

  const tail = await a.ok("audit.tail", { limit: 3 });
  assert.equal(tail.length, 3);
  assert.deepEqual(Object.keys(tail[0]), ["id", "ts", "kind", "actor", "channel", "conversation", "data"]);
  assert.ok(tail[0].id < tail[1].id && tail[1].id < tail[2].id);
  const older = await a.ok("audit.tail", { limit: 500, after: 0 });
  assert.ok(older.some((e) => e.kind === "pair.device"));
  assert.ok(older.some((e) => e.kind === "connect" && e.actor === `device:${owner.id}`));

  // A second device narrows itself and has to sign in again with what is left.
  const phone = await Device.create(hub, "Second browser");
  await phone.pair(await pairingCode());
  let b = await phone.open();
  assert.equal(b.first.type, "connected");
  assert.deepEqual(await b.ok("device.narrow", { id: phone.id, scope: ["read"] }), { id: phone.id, scope: ["read"] });
  assert.deepEqual(await b.next((f) => f.type === "bye"), { type: "bye", reason: "scope changed: sign in again" });
  await b.closed;
  b = await phone.open();
  assert.deepEqual(b.first.scope, ["read"]);
  const widen = await b.call("device.narrow", { id: phone.id, scope: ["read", "admin"] });
  assert.deepEqual(widen.error, { code: "forbidden", message: "a scope can only get narrower" });
  const other = await b.call("device.narrow", { id: owner.id, scope: [] });
  assert.deepEqual(other.error, { code: "forbidden", message: "this connection has no admin scope" });

  const devices = await a.ok("device.list");
  assert.deepEqual(Object.keys(devices), ["devices", "chat"]);
  // Listed by pairing time; both may share a second, so compare without their order.
  assert.deepEqual(
    devices.devices.map((d) => [d.id, d.name, d.scope, d.revoked]).sort(),
    [
      [owner.id, "Owner browser", paired.scope, false],
      [phone.id, "Second browser", ["read"], false],
    ].sort(),
  );
  assert.deepEqual(devices.chat, []);

  // Revoking ends the device's session now and every sign-in after.
  assert.deepEqual(await a.ok("device.revoke", { id: phone.id }), { revoked: phone.id });
  assert.deepEqual(await b.next((f) => f.type === "bye"), { type: "bye", reason: "revoked" });
  await b.closed;
  const again = await phone.open();
  assert.deepEqual(again.first, { type: "error", error: { code: "unauthorized", message: "could not sign in" } });
  assert.deepEqual(await again.next((f) => f.type === "bye"), { type: "bye", reason: "unauthorized" });
  assert.deepEqual((await a.call("device.revoke", { id: phone.id })).error, {
    code: "not_found",
    message: `no live device or chat account ${phone.id}`,
  });
  const listed = await a.ok("device.list");
  assert.equal(listed.devices.find((d) => d.id === phone.id).revoked, true);
  assert.equal((await a.ok("status")).devices, 1);
  a.ws.close();
});
