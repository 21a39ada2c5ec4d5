// Approvals over a real `qm-hub serve`: a worker's permission request arrives on the admin socket,
// a signed-in device sees it asked over /v1/ws and answers it with a WebCrypto signature. The
// terminal application is a scripted Unix socket that holds one question of its own.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { adminRequest as sendAdminRequest, Device, pairingCode, startFakeApp } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";

let root;
let hub;
let app;
// The terminal application's own pending questions, and every agent-answer it was sent.
const questions = [];
const answers = [];

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-approvals-"));
  hub = await startHub(root, { inherit: false, make: ["home", "config", "data", "state", "run"] });
  app = await startFakeApp(hub.env, (cmd) => {
    if (cmd.cmd === "agent-status")
      return {
        ok: true,
        data: { mode: "ask", estop: false, pending: questions, sessions: [], allowed: 0, denied: 0 },
      };
    if (cmd.cmd === "agent-answer") {
      answers.push(cmd);
      // Answered at the desk: the question is gone from the next status.
      const i = questions.findIndex((q) => q.id === cmd.id);
      if (i >= 0) questions.splice(i, 1);
    }
    return { ok: true };
  });
});

after(async () => {
  app?.close();
  await hub?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

const adminRequest = (request) => sendAdminRequest(hub.env, request);
const askFor = (conversation, tool, input) => adminRequest({ cmd: "approval-request", conversation, tool, input });

async function audit(kind) {
  const reply = await adminRequest({ cmd: "audit", limit: 500 });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.data.filter((e) => e.kind === kind);
}

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

// What a device signs to answer: the hub's box id, the approval's id and hash, the answer.
async function signAnswer(device, approval, allow) {
  const text = `qm-hub/1 approve\n${hub.box}\n${approval.id}\n${approval.hash}\n${allow ? "allow" : "deny"}`;
  const raw = await crypto.subtle.sign(
    { name: "ECDSA", hash: "SHA-256" },
    device.keys.privateKey,
    new TextEncoder().encode(text),
  );
  return new Uint8Array(raw);
}

// The same r and s as a DER SEQUENCE of two INTEGERs.
function toDer(raw) {
  const integer = (bytes) => {
    let i = 0;
    while (i < bytes.length - 1 && bytes[i] === 0) i++;
    let body = Array.from(bytes.slice(i));
    if (body[0] & 0x80) body = [0, ...body];
    return [0x02, body.length, ...body];
  };
  const seq = [...integer(raw.slice(0, 32)), ...integer(raw.slice(32))];
  return new Uint8Array([0x30, seq.length, ...seq]);
}

let session;
let owner;
async function signedIn() {
  if (session) return session;
  owner = await Device.create(hub, "Owner browser");
  await owner.pair(await pairingCode(hub.env));
  session = await owner.open();
  assert.equal(session.first.type, "connected", JSON.stringify(session.first));
  return session;
}

const event = (s, kind, match = () => true) => s.next((f) => f.type === "event" && f.kind === kind && match(f));

test("a tainted turn asks at tier 2 and a signed allow lets the worker go on", async () => {
  const s = await signedIn();
  const c = await s.ok("conversation.new", { title: "Read the logs" });
  // Forwarded text taints the turn whether or not a worker takes it.
  await s.call("message.send", { conversation: c.id, text: "look at this", trust: "forwarded" });

  const reply = askFor(c.id, "Read", { file_path: "/etc/hostname" });
  const waiting = await event(s, "conversation.updated", (f) => f.data.id === c.id && f.data.state === "waiting");
  const asked = await event(s, "approval.asked", (f) => f.conversation === c.id);
  assert.ok(asked.seq > waiting.seq);
  const a = asked.data;
  assert.equal(a.tier, 2);
  assert.equal(a.tainted, true);
  assert.equal(a.source, "claude");
  assert.ok(a.evidence.endsWith("\n\nasked at a higher level: untrusted content came earlier in this turn"), a.evidence);

  const signature = b64url(await signAnswer(owner, a, true));
  assert.deepEqual(await s.ok("approval.answer", { id: a.id, hash: a.hash, allow: true, signature }), {
    id: a.id,
    state: "allowed",
  });
  assert.deepEqual(await reply, { ok: true, data: { allow: true, message: "" } });
  const answered = await event(s, "approval.answered", (f) => f.data.id === a.id);
  assert.deepEqual(answered.data, { id: a.id, state: "allowed", by: `device:${owner.id}` });
  // Nothing waits any more; with no worker on this hub no turn runs, so it is idle.
  const back = await event(s, "conversation.updated", (f) => f.data.id === c.id && f.data.state !== "waiting");
  assert.equal(back.data.state, "idle");
});

test("unsigned, mis-signed and DER answers cannot allow tier 3; every refusal has its code", async () => {
  const s = await signedIn();
  const c = await s.ok("conversation.new", { title: "Clean up" });
  const reply = askFor(c.id, "Bash", { command: "rm build.log" });
  const a = (await event(s, "approval.asked", (f) => f.conversation === c.id)).data;
  assert.equal(a.tier, 3);

  const needs = { code: "forbidden", message: "this needs a signature from a paired device, not a chat button" };
  const forDeny = b64url(await signAnswer(owner, a, false));
  const der = b64url(toDer(await signAnswer(owner, a, true)));
  for (const signature of [forDeny, der, undefined]) {
    const r = await s.call("approval.answer", { id: a.id, hash: a.hash, allow: true, signature });
    assert.deepEqual(r.error, needs, String(signature));
  }
  // A wrong hash stays wrong even with a signature that is good over the stored one.
  const good = b64url(await signAnswer(owner, a, true));
  const wrongHash = (a.hash[0] === "0" ? "1" : "0") + a.hash.slice(1);
  assert.deepEqual((await s.call("approval.answer", { id: a.id, hash: wrongHash, allow: true, signature: good })).error, {
    code: "bad_request",
    message: "the answer is for a different action than the one asked about",
  });
  assert.deepEqual((await s.call("approval.answer", { id: "a_nothing", hash: a.hash, allow: true })).error, {
    code: "not_found",
    message: "no such approval",
  });

  assert.deepEqual(await s.ok("approval.answer", { id: a.id, hash: a.hash, allow: true, signature: good }), {
    id: a.id,
    state: "allowed",
  });
  assert.deepEqual(await reply, { ok: true, data: { allow: true, message: "" } });
  assert.deepEqual((await s.call("approval.answer", { id: a.id, hash: a.hash, allow: false })).error, {
    code: "conflict",
    message: "already Allowed: an approval is answered once",
  });

  const refused = (await audit("approval.refused")).filter((e) => e.data.approval === a.id);
  assert.equal(refused.length, 5);
  assert.equal(refused[0].actor, `device:${owner.id}`);
  assert.equal(refused[0].channel, "web");
  assert.deepEqual(refused[0].data, { approval: a.id, allow: true, why: needs.message });
});

test("a device's answer to the desk's question goes back to the desk once", async () => {
  const s = await signedIn();
  const c = await s.ok("conversation.new", { title: "Type make" });
  questions.push({ id: 77, session: `hub:${c.id}`, tool: "qm_send", summary: "type make", why: "", age_secs: 1 });
  const a = (await event(s, "approval.asked", (f) => f.conversation === c.id)).data;
  assert.equal(a.requester, `hub:${c.id}`);

  assert.deepEqual(await s.ok("approval.answer", { id: a.id, hash: a.hash, allow: true }), {
    id: a.id,
    state: "allowed",
  });
  assert.equal((await s.call("approval.answer", { id: a.id, hash: a.hash, allow: true })).error.code, "conflict");
  // Two more desk ticks pass: nothing is passed on again, and nothing is asked afresh.
  await new Promise((resolve) => setTimeout(resolve, 4500));
  assert.deepEqual(
    answers.filter((x) => x.id === 77),
    [{ cmd: "agent-answer", yes: true, id: 77 }],
  );
  const pending = (await adminRequest({ cmd: "approvals" })).data;
  assert.deepEqual(
    pending.filter((p) => p.conversation === c.id),
    [],
  );
});
