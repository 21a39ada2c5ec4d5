// Conversations over a real `qm-hub serve`: a signed-in device creates, re-binds, sets modes,
// stops and closes them over /v1/ws and sees each change as an event, in order. The terminal
// application is a scripted Unix socket that lists one pane.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { Device, pairingCode, startFakeApp } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";

let root;
let hub;
let app;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-conv-"));
  hub = await startHub(root, { inherit: false, make: ["home", "config", "data", "state", "run"] });
  app = await startFakeApp(hub.env, (cmd) =>
    cmd.cmd === "tab-list" ? { ok: true, data: [{ id: 2, title: "zsh" }] } : { ok: false, error: "no such tab" },
  );
});

after(async () => {
  app?.close();
  await hub?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test("create, bind, mode, stop and close, each announced in order", async () => {
  const owner = await Device.create(hub, "Owner browser");
  const paired = await owner.pair(await pairingCode(hub.env));
  assert.ok(paired.scope.includes("approve-destructive"), JSON.stringify(paired.scope));
  const s = await owner.open();
  assert.equal(s.first.type, "connected", JSON.stringify(s.first));

  const build = await s.ok("conversation.new", { title: "  Fix the build  " });
  assert.deepEqual(Object.keys(build), ["id", "title", "target", "origin", "mode", "state", "created", "updated"]);
  assert.match(build.id, /^c_[a-z2-7]{8}$/);
  assert.equal(build.title, "Fix the build");
  assert.deepEqual(build.target, { kind: "claude" });
  assert.equal(build.origin, "web");
  assert.equal(build.mode, "ask");
  assert.equal(build.state, "idle");

  const pane = await s.ok("conversation.new", { target: "pane", pane: 2 });
  assert.equal(pane.title, "Pane 2");
  assert.deepEqual(pane.target, { kind: "pane", reference: "2" });
  assert.deepEqual((await s.call("conversation.new", { target: "pane", pane: 9 })).error, {
    code: "not_found",
    message: "no pane 9",
  });
  assert.deepEqual((await s.call("conversation.new", { profile: "Ops" })).error, {
    code: "bad_request",
    message: "no profile Ops; use one of: default, ops",
  });

  const bound = await s.ok("conversation.bind", { id: build.id, pane: 2 });
  assert.deepEqual(bound.target, { kind: "pane", reference: "2" });
  assert.deepEqual(await s.ok("mode.set", { conversation: build.id, mode: "trusted", minutes: 5 }), {
    mode: "trusted",
    minutes: 5,
  });
  assert.deepEqual(await s.ok("mode.set", { conversation: build.id, mode: "Watch" }), { mode: "watch" });
  assert.deepEqual(await s.ok("stop", { conversation: build.id }), { stopped: [] });
  assert.deepEqual((await s.call("stop", {})).error, { code: "bad_request", message: "name a conversation, or all" });
  assert.deepEqual(await s.ok("stop", { all: true }), { stopped: [] });
  const closed = await s.ok("conversation.close", { id: build.id });
  assert.equal(closed.state, "closed");
  assert.equal(closed.mode, "watch");
  assert.deepEqual((await s.call("conversation.bind", { id: build.id, pane: 2 })).error, {
    code: "conflict",
    message: "the conversation is closed",
  });
  // The application refuses to type into the pane: the message is kept and the refusal posted.
  const accepted = await s.ok("message.send", { conversation: pane.id, text: "hi" });
  assert.deepEqual(Object.keys(accepted), ["message", "seq"]);

  const events = [];
  for (let i = 0; i < 7; i++) events.push(await s.next((f) => f.type === "event"));
  assert.deepEqual(
    events.map((e) => [e.kind, e.conversation, e.data.mode, e.data.state]),
    [
      ["conversation.created", build.id, "ask", "idle"],
      ["conversation.created", pane.id, "ask", "idle"],
      ["conversation.updated", build.id, "ask", "idle"],
      ["conversation.updated", build.id, "trusted", "idle"],
      ["conversation.updated", build.id, "watch", "idle"],
      ["conversation.updated", build.id, "watch", "idle"],
      ["conversation.closed", build.id, "watch", "closed"],
    ],
  );
  for (let i = 1; i < events.length; i++) assert.equal(events[i].seq, events[i - 1].seq + 1);
  assert.deepEqual(events[0].data, build);
  assert.deepEqual(events[2].data, bound);
  assert.deepEqual(events[6].data, closed);
  const sent = [];
  for (let i = 0; i < 4; i++) sent.push(await s.next((f) => f.type === "event"));
  assert.deepEqual(
    sent.map((e) => [e.kind, e.conversation, e.data.role ?? e.data.state, e.data.sender, e.data.text]),
    [
      ["message.in", pane.id, "user", owner.name, "hi"],
      ["conversation.updated", pane.id, "working", undefined, undefined],
      ["message.out", pane.id, "system", "hub", "Not typed: no such tab"],
      ["conversation.updated", pane.id, "idle", undefined, undefined],
    ],
  );
  assert.equal(sent[0].seq, accepted.seq);
  // A chat command is answered by the hub and its reply posted into the conversation.
  const status = `Now in ${pane.id} (${pane.title}): Idle, mode ask. 1 open, 0 waiting for you.`;
  assert.deepEqual(await s.ok("message.send", { conversation: pane.id, text: "/status" }), {
    command: true,
    reply: status,
  });
  const replied = await s.next((f) => f.type === "event");
  assert.deepEqual(
    [replied.kind, replied.data.role, replied.data.sender, replied.data.text],
    ["message.out", "system", "hub", status],
  );

  // A later session sees the same state.
  s.ws.close();
  const again = await owner.open();
  const snapshot = await again.ok("snapshot");
  assert.deepEqual(
    snapshot.conversations.map((c) => c.id),
    [pane.id],
  );
  const all = await again.ok("conversation.list", { includeClosed: true });
  assert.deepEqual(all.find((c) => c.id === build.id), closed);
  again.ws.close();
});
