// Pane conversations over a real `qm-hub serve`: a signed-in device sends a message to a pane of
// the fake terminal application, which types it (in memory, or into a real shell under tmux),
// and the pane's new lines come back as a tool message. With the application holding the typing
// as a question, the conversation's mode decides it: watch refuses, ask puts it to the owner.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { Device, pairingCode } from "./support/hub_device.mjs";
import { startFakeTerminal } from "./support/fake_terminal.mjs";
import { startHub } from "./support/hub_process.mjs";

let root;
let hub;
let s;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-panes-"));
  hub = await startHub(root, { inherit: false, make: ["home", "config", "data", "state", "run"] });
  const owner = await Device.create(hub, "Owner browser");
  await owner.pair(await pairingCode(hub.env));
  s = await owner.open();
  assert.equal(s.first.type, "connected", JSON.stringify(s.first));
});

after(async () => {
  s?.ws.close();
  await hub?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

// The fake application runs for the body only.
async function withTerminal(options, body) {
  const app = await startFakeTerminal(hub.env, options);
  try {
    await body(app);
  } finally {
    await app.close();
  }
}

const messageFrom = (conversation, sender) => (f) =>
  f.type === "event" && f.kind === "message.out" && f.conversation === conversation && f.data.sender === sender;

async function paneConversation(mode) {
  const c = await s.ok("conversation.new", { target: "pane", pane: 1 });
  assert.deepEqual(c.target, { kind: "pane", reference: "1" });
  if (mode) await s.ok("mode.set", { conversation: c.id, mode });
  return c;
}

test("a message typed into a pane comes back as the pane's new lines", async () => {
  await withTerminal({}, async () => {
    const c = await paneConversation();
    await s.ok("message.send", { conversation: c.id, text: "echo hi" });
    const answer = await s.next(messageFrom(c.id, "pane 1"));
    assert.equal(answer.data.role, "tool");
    assert.equal(answer.data.trust, "tool-output");
    assert.equal(answer.data.text, "```\n$ echo hi\nhi\n$ \n```");
  });
});

test("a pane backed by a real shell under tmux", async () => {
  await withTerminal({ tmux: path.join(root, "tmux.sock") }, async () => {
    const c = await paneConversation();
    await s.ok("message.send", { conversation: c.id, text: "echo hi from $((6 * 7))" });
    const answer = await s.next(messageFrom(c.id, "pane 1"));
    // The shell's own output: the line it printed, which the typed text does not contain.
    assert.match(answer.data.text, /^```\n(.*\n)*.*echo hi from \$\(\(6 \* 7\)\)\nhi from 42\n(.*\n)*```$/);
  });
});

test("in watch mode the application's question is refused and nothing is typed", async () => {
  await withTerminal({ holdQuestions: true }, async () => {
    const c = await paneConversation("watch");
    await s.ok("message.send", { conversation: c.id, text: "echo never" });
    const refused = await s.next(messageFrom(c.id, "hub"));
    assert.equal(refused.data.text, "Not typed: not allowed");
    const shown = await s.ok("pane.read", { tab: 1 });
    assert.doesNotMatch(shown.text, /never/);
  });
});

test("in ask mode the owner is asked, and the allow lets the text through", async () => {
  await withTerminal({ holdQuestions: true }, async () => {
    const c = await paneConversation("ask");
    await s.ok("message.send", { conversation: c.id, text: "echo allowed" });
    const asked = await s.next((f) => f.type === "event" && f.kind === "approval.asked" && f.conversation === c.id);
    assert.equal(asked.data.requester, `hub:${c.id}`);
    assert.equal(asked.data.source, "pane");
    assert.match(asked.data.summary, /echo allowed/);
    await s.ok("approval.answer", { id: asked.data.id, hash: asked.data.hash, allow: true });
    const answer = await s.next(messageFrom(c.id, "pane 1"));
    assert.equal(answer.data.text, "```\n$ echo allowed\nallowed\n$ \n```");
  });
});
