// A newcomer switches Telegram on from the README alone: its settings block, unchanged but for the
// token and the Bot API's address (the fake's, on loopback), starts the link on a real
// `qm-hub serve`; the README's `make pair CHAT=telegram` prints the "/pair CODE" that, sent to the
// bot by its owner, pairs the owner's account.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startTelegram } from "./support/fake_telegram.mjs";
import { adminRequest } from "./support/hub_device.mjs";
import { HUB_BIN, startHub } from "./support/hub_process.mjs";
import { readmeBlock, REPO } from "./support/readme.mjs";
import { waitFor } from "./support/timing.mjs";

const TOKEN = "5550002:readme-bot-token";
const OWNER = 4242;

let root;
let tg;
let hub;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-readme-telegram-"));
  tg = await startTelegram({ token: TOKEN });
});

after(async () => {
  await hub?.stop();
  await tg?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

test("the README's Telegram settings bring the bot up, and its pairing command pairs the owner", async () => {
  const block = readmeBlock("hub.telegram");
  // The token goes where the block says: an environment variable the hub is started with.
  const ref = /^token_ref\s*=\s*"env:([A-Za-z_][A-Za-z0-9_]*)"\s*$/m.exec(block);
  assert.ok(ref, `the README's block should take the token from the environment:\n${block}`);
  assert.match(block, /^api_base\s*=\s*".*"\s*$/m, `the README's block names no api_base:\n${block}`);
  const settings = block.replace(/^api_base\s*=\s*".*"\s*$/m, `api_base = "${tg.base}"`);
  mkdirSync(join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(join(root, "config", "quellmark", "settings.toml"), settings);

  hub = await startHub(root, { inherit: false, make: ["home", "data", "state", "run"], extra: { [ref[1]]: TOKEN } });
  const status = await waitFor(async () => {
    const reply = await adminRequest(hub.env, { cmd: "status" });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const text = reply.data.channels.telegram;
    return typeof text === "string" && text.startsWith("polling as ") ? text : null;
  }, "the Telegram link");
  assert.equal(status, "polling as @quellmark_test_bot");

  // `make pair CHAT=telegram`, as the README has it, against this hub.
  const out = await new Promise((resolve, reject) =>
    execFile("make", ["-s", "-C", REPO, "pair", "CHAT=telegram", `HUB=${HUB_BIN}`], { env: hub.env, timeout: 60000 }, (e, stdout, stderr) =>
      e ? reject(new Error(`make pair CHAT=telegram: ${e.message} ${stderr}`)) : resolve(stdout),
    ),
  );
  const send = /^\s*(\/pair \S+)\s*$/m.exec(out)?.[1];
  assert.ok(send, `no "/pair CODE" line in:\n${out}`);

  const from = tg.calls.length;
  tg.say(OWNER, send);
  const answer = await waitFor(
    () => tg.calls.slice(from).find((c) => c.method === "sendMessage" && c.body?.chat_id === OWNER),
    "the bot's answer",
  );
  assert.ok(answer.body.text.startsWith("Paired. "), answer.body.text);
  const devices = await adminRequest(hub.env, { cmd: "devices" });
  assert.equal(devices.ok, true, JSON.stringify(devices));
  assert.deepEqual(
    devices.data.chat.map((a) => a.id),
    [`telegram:${OWNER}`],
  );
});
