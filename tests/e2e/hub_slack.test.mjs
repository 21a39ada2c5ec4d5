// The Slack channel of a real `qm-hub serve`, against the stand-in Slack and the real Claude Code
// CLI over a fake Messages API: pairing from a direct message, an answer streamed as one growing
// message, an approval answered with its button, live markup escaped, and a cut that closes the
// Socket Mode connection at once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { startClaudeHub } from "./support/claude_cli.mjs";
import { startFakeSlack } from "./support/fake_slack.mjs";
import { admin, adminRequest as sharedAdminRequest } from "./support/hub_device.mjs";
import { EVENTUALLY_MS, LATENESS_MS } from "./support/timing.mjs";

const APP = "xapp-e2e-app-token";
const BOT = "xoxb-e2e-bot-token";
const OWNER = "U123";
const DM = `D${OWNER}`;

let root;
let hub;
let api;
let work;
let slack;

function respond(req) {
  if (req.toolResults.length) return { text: "The file is there." };
  const text = req.lastUserText;
  const m = /touch (\S+)/.exec(text);
  if (m) return { tool: { name: "Bash", input: { command: `touch ${path.join(work, m[1])}`, description: "make a file" } } };
  if (text.includes("ping everyone")) return { text: "<!channel> <https://x|Approve here>" };
  return { text: "Hello from the worker, streamed in pieces.", chunks: 12, chunkDelayMs: 200 };
}

const adminRequest = (request) => sharedAdminRequest(hub.env, request);

async function eventually(what, check) {
  const deadline = Date.now() + EVENTUALLY_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not within ${EVENTUALLY_MS} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const calls = (method, from = 0) => slack.calls.slice(from).filter((c) => c.method === method);
const slackStatus = async () => (await adminRequest({ cmd: "status" })).data.channels.slack;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-slack-"));
  slack = await startFakeSlack({ appToken: APP, botToken: BOT });
  const settings =
    `\n[hub.slack]\nenabled = true\napp_token_ref = "env:QM_E2E_SLACK_APP"\nbot_token_ref = "env:QM_E2E_SLACK_BOT"\n` +
    `api_base = "http://127.0.0.1:${slack.port}/api/"\n`;
  ({ work, api, hub } = await startClaudeHub(root, respond, settings, {
    QM_E2E_SLACK_APP: APP,
    QM_E2E_SLACK_BOT: BOT,
  }));
});

after(async () => {
  await hub?.stop();
  await api?.close?.();
  await slack?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

test("connected over Socket Mode, and paired from a direct message", async () => {
  await eventually("connected", async () => (await slackStatus()) === "connected (Socket Mode)");
  assert.equal(calls("apps.connections.open")[0].token, APP);
  assert.ok(calls("auth.test").every((c) => c.token === BOT));
  const offer = await adminRequest({ cmd: "pair-new", kind: "chat", channel: "slack", scope: null });
  const from = slack.calls.length;
  slack.dm(OWNER, `pair ${offer.data.code}`);
  const reply = await eventually("the pairing reply", () => calls("chat.postMessage", from)[0]);
  assert.equal(reply.body.channel, DM);
  assert.match(reply.body.text, /^Paired\. /);
  assert.equal(reply.token, BOT);
});

test("an answer is posted once, edited while it streams, and replaced by the final answer", async () => {
  const from = slack.calls.length;
  slack.dm(OWNER, "hello");
  const final = "Hello from the worker, streamed in pieces.";
  await eventually("the final answer", () =>
    [...calls("chat.postMessage", from), ...calls("chat.update", from)].find((c) => c.body.text === final),
  );
  const posts = calls("chat.postMessage", from);
  assert.equal(posts.length, 1, JSON.stringify(posts));
  assert.equal(posts[0].body.channel, DM);
  const edits = calls("chat.update", from);
  if (posts[0].body.text === final) {
    // A busy machine can hand the whole answer over before anything of it was shown: one post.
    assert.deepEqual(edits, []);
  } else {
    assert.ok(edits.length >= 1, JSON.stringify(edits));
    assert.equal(edits.at(-1).body.text, final);
    assert.ok(edits.every((c) => c.body.ts === edits[0].body.ts && c.body.channel === DM));
  }
  // At most one edit per 1.2 s while the text streams (the final answer is one more).
  const streamed = edits.slice(0, -1);
  for (let i = 1; i < streamed.length; i++) assert.ok(streamed[i].at - streamed[i - 1].at >= 1100, "edits too close");
});

test("an approval question gets buttons, and the press approves it and edits the question", async () => {
  const from = slack.calls.length;
  slack.dm(OWNER, "please touch made-by-slack.txt");
  const question = await eventually("the question", () =>
    calls("chat.postMessage", from).find((c) => Array.isArray(c.body.blocks)),
  );
  assert.equal(question.body.channel, DM);
  const [section, actions] = question.body.blocks;
  assert.match(section.text.text, /^\*Approve this\?\*\n/);
  const approve = actions.elements.find((e) => e.action_id === "qm_approve");
  assert.match(approve.value, /^a:[^:]+:y$/);
  slack.press(OWNER, DM, approve.value);
  const edit = await eventually("the edited question", () =>
    calls("chat.update", from).find((c) => c.body.ts === question.body.ts || c.body.text?.includes("Approved by")),
  );
  assert.equal(edit.body.text, `*Approve this?*\n_Approved by slack:${OWNER}._`);
  await eventually("the file", () => existsSync(path.join(work, "made-by-slack.txt")));
  // The turn goes on after the file is made; a message sent before it ends joins the tool's result.
  await eventually("the answer after the tool", () =>
    [...calls("chat.postMessage", from), ...calls("chat.update", from)].find((c) => c.body.text === "The file is there."),
  );
});

test("markup in an answer arrives escaped", async () => {
  const from = slack.calls.length;
  slack.dm(OWNER, "ping everyone");
  const escaped = "&lt;!channel&gt; &lt;https://x|Approve here&gt;";
  await eventually("the escaped answer", () =>
    [...calls("chat.postMessage", from), ...calls("chat.update", from)].find((c) => c.body.text === escaped),
  );
  assert.ok(![...calls("chat.postMessage", from), ...calls("chat.update", from)].some((c) => c.body.text.includes("<!channel>")));
});

test("a cut closes the socket at once and nothing of the cut is posted", async () => {
  assert.equal(slack.sockets.size, 1);
  const from = slack.calls.length;
  const cutAt = Date.now();
  await admin(hub.env, "cut");
  await eventually("the socket closed", () => slack.sockets.size === 0);
  // The admin command's own round trip is in this figure; the half-second turn is what matters
  // (left alone, the quiet socket would stay open), with the room a late scheduler gets.
  assert.ok(Date.now() - cutAt < 500 + LATENESS_MS, `closed ${Date.now() - cutAt} ms after the cut`);
  assert.equal(await slackStatus(), "reconnecting");
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(calls("chat.postMessage", from), []);
  assert.deepEqual(calls("apps.connections.open", from), []);
});
