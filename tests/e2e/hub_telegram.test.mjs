// The Telegram channel on a real `qm-hub serve` against the fake Bot API: pairing from a chat,
// a Claude Code answer streamed into one message, an approval answered with a button, a voice
// note transcribed by a stand-in speech helper, and the stop that frees the bot for the next hub.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { startClaudeHub } from "./support/claude_cli.mjs";
import { startTelegram } from "./support/fake_telegram.mjs";
import { admin, adminRequest } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { waitFor } from "./support/timing.mjs";

const TOKEN = "5550001:e2e-secret-bot-token";
const OWNER = 42;
const ANSWER = "Hello, owner. Nice to meet you.";
const HEARD = "please check the build";

let root;
let tg;
let api;
let hub;
let work;
let extra;

function respond(req) {
  if (req.toolResults.length) return { text: "done" };
  const m = /TOUCH (\S+)/.exec(req.lastUserText);
  if (m) return { tool: { name: "Bash", input: { command: `touch ${path.join(work, m[1])}`, description: "make a file" } } };
  if (req.lastUserText.includes(HEARD)) return { text: "I heard you." };
  return { text: ANSWER, chunks: 8, chunkDelayMs: 150 };
}

const callsSince = (from) => tg.calls.slice(from);
const toOwner = (c) => c.body && c.body.chat_id === OWNER;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-telegram-"));
  tg = await startTelegram({ token: TOKEN });
  // The speech helper's stand-in: checks that it was given a WAV, then says the same words.
  const bin = path.join(root, "stt");
  await mkdir(bin, { recursive: true });
  const stt = path.join(bin, "qm-stt");
  await writeFile(
    stt,
    [
      "#!/bin/sh",
      'wav=""',
      'while [ $# -gt 0 ]; do [ "$1" = --wav ] && wav="$2"; shift; done',
      '[ -s "$wav" ] || exit 3',
      `printf '{"runs":[{"text":" ${HEARD} "}]}\\n'`,
      "",
    ].join("\n"),
  );
  await chmod(stt, 0o755);
  const model = path.join(root, "model.bin");
  await writeFile(model, "weights");
  extra = { TG_TOKEN: TOKEN, QM_STT_BIN: stt };
  const settings = [
    "[hub.telegram]",
    "enabled = true",
    `api_base = "${tg.base}"`,
    'token_ref = "env:TG_TOKEN"',
    "[hub.voice]",
    `model_file = "${model}"`,
    "",
  ].join("\n");
  ({ work, api, hub } = await startClaudeHub(root, respond, settings, extra));
});

after(async () => {
  await hub?.stop();
  await api?.close();
  await tg?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

async function telegramStatus(env) {
  const reply = await adminRequest(env, { cmd: "status" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.data.channels.telegram;
}

test("the channel polls as the bot", async () => {
  await waitFor(async () => (await telegramStatus(hub.env)) === "polling as @quellmark_test_bot", "the status");
  const methods = tg.calls.map((c) => c.method);
  assert.deepEqual(methods.slice(0, 3), ["getMe", "getWebhookInfo", "setMyCommands"]);
  await waitFor(() => tg.calls.some((c) => c.method === "getUpdates"), "a long poll");
});

test("pairing from the owner's private chat; strangers and groups get nothing", async () => {
  const out = await admin(hub.env, "pair", "chat", "telegram");
  const code = /\/pair (\S+)/.exec(out)?.[1];
  assert.ok(code, out);
  const from = tg.calls.length;
  tg.say(77, "hello");
  tg.update({ message: { message_id: 3, from: { id: OWNER, first_name: "Owner" }, chat: { id: -100, type: "group" }, text: "hello" } });
  tg.say(OWNER, `/pair ${code}`);
  const paired = await waitFor(
    () => callsSince(from).find((c) => c.method === "sendMessage" && toOwner(c)),
    "the pairing answer",
  );
  assert.ok(paired.body.text.startsWith("Paired. "), paired.body.text);
  assert.deepEqual(
    callsSince(from).filter((c) => c.method.startsWith("send") && !toOwner(c)),
    [],
  );
});

test("a message is typed for, then answered in one growing message", async () => {
  const from = tg.calls.length;
  tg.say(OWNER, "hello");
  const isFinal = (c) =>
    (c.method === "editMessageText" || c.method === "sendMessage") &&
    toOwner(c) &&
    c.body.parse_mode === "HTML" &&
    c.body.text === ANSWER;
  const final = await waitFor(() => callsSince(from).find(isFinal), "the final form");
  const mine = callsSince(from).filter(toOwner);
  const sends = mine.filter((c) => c.method === "sendMessage");
  assert.equal(sends.length, 1, JSON.stringify(sends.map((c) => c.body.text)));
  const edits = mine.filter((c) => c.method === "editMessageText");
  // A busy machine can hand the whole answer over before anything of it was shown: one send.
  if (final.method === "sendMessage") return assert.deepEqual(edits, []);
  const typing = mine.findIndex((c) => c.method === "sendChatAction" && c.body.action === "typing");
  assert.ok(typing >= 0 && typing < mine.indexOf(final), JSON.stringify(mine.map((c) => c.method)));
  assert.ok(ANSWER.startsWith(sends[0].body.text.replace(/…$/, "").trimEnd()), sends[0].body.text);
  assert.ok(edits.every((c) => c.body.message_id === final.body.message_id));
});

test("a planned touch asks with buttons, and the press approves it", async () => {
  const from = tg.calls.length;
  tg.say(OWNER, "TOUCH allowed.txt");
  const question = await waitFor(
    () => callsSince(from).find((c) => c.method === "sendMessage" && toOwner(c) && c.body.reply_markup?.inline_keyboard),
    "the question",
  );
  const data = question.body.reply_markup.inline_keyboard.flat().map((b) => b.callback_data);
  const approve = data.find((d) => /^a:[^:]+:y$/.test(d));
  assert.ok(approve, JSON.stringify(data));
  const pressed = tg.calls.length;
  tg.press(OWNER, approve);
  const answer = await waitFor(() => callsSince(pressed).find((c) => c.method === "answerCallbackQuery"), "the button answer");
  assert.equal(answer.body.text, "Approved.");
  assert.equal(answer.body.show_alert, false);
  const edited = await waitFor(
    () =>
      callsSince(pressed).find(
        (c) => c.method === "editMessageText" && c.body.message_id !== undefined && /Approved by telegram:42\.$/.test(c.body.text),
      ),
    "the question's outcome",
  );
  assert.deepEqual(edited.body.reply_markup, { inline_keyboard: [] });
  await waitFor(() => existsSync(path.join(work, "allowed.txt")), "the file");
});

test("a voice note is transcribed on this machine", async () => {
  const wav = path.join(root, "note.wav");
  const ogg = path.join(root, "note.oga");
  execFileSync("espeak-ng", ["-w", wav, HEARD]);
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", wav, "-c:a", "libopus", ogg]);
  tg.addFile("voice-1", "voice/file_1.oga", readFileSync(ogg));
  const from = tg.calls.length;
  tg.update({
    message: {
      message_id: 20,
      from: { id: OWNER, first_name: "Owner" },
      chat: { id: OWNER, type: "private" },
      voice: { file_id: "voice-1", mime_type: "audio/ogg", duration: 1, file_size: statSync(ogg).size },
    },
  });
  await waitFor(
    () => api.requests.some((r) => JSON.stringify(r.messages).includes("voice note, transcribed on this machine") && JSON.stringify(r.messages).includes(HEARD)),
    "the transcript at the model",
  );
  assert.ok(callsSince(from).some((c) => c.method === "sendChatAction" && toOwner(c)));
  const inbox = path.join(root, "data", "quellmark", "hub", "inbox", "telegram");
  const saved = readdirSync(inbox);
  assert.equal(saved.length, 1);
  assert.match(saved[0], /^[A-Za-z0-9_-]{7}-file_1\.oga$/);
  assert.equal(statSync(path.join(inbox, saved[0])).mode & 0o777, 0o600);
});

test("a stop ends the channel and frees the bot for the next hub; the token is in no log", async () => {
  assert.equal(await hub.stop(), 0);
  const first = hub.stderr();
  // The poller's long poll of 50 s is cut short: every thread ends within its group's deadline.
  assert.doesNotMatch(first, /did not end within/);
  const next = await startHub(root, { inherit: false, make: [], extra });
  try {
    await waitFor(async () => (await telegramStatus(next.env)) === "polling as @quellmark_test_bot", "the next hub's status");
  } finally {
    assert.equal(await next.stop(), 0);
  }
  for (const text of [first, next.stderr()]) assert.ok(!text.includes(TOKEN), "the token was logged");
  const logs = path.join(root, "state");
  const files = readdirSync(logs, { recursive: true }).map((f) => path.join(logs, f)).filter((f) => statSync(f).isFile());
  for (const f of files) assert.ok(!(await readFile(f, "utf8")).includes(TOKEN), `the token is in ${f}`);
  hub = null;
});
