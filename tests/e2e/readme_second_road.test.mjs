// A newcomer adds a second road from the README to a settings file the hub has already written:
// the first start turned the hand-written Telegram block into the whole file (with a backup), so
// pasting the Slack block below it defines [hub.slack] twice and the hub refuses, naming the table
// and the fix; setting the block's keys in the table that is there, as the README says, brings
// Slack up beside Telegram, and the file is not written again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeSlack } from "./support/fake_slack.mjs";
import { startTelegram } from "./support/fake_telegram.mjs";
import { adminRequest } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { readmeBlock } from "./support/readme.mjs";
import { waitFor } from "./support/timing.mjs";

const TG_TOKEN = "5550003:second-road-bot-token";
const APP = "xapp-second-road";
const BOT = "xoxb-second-road";

let root;
let tg;
let slack;
let hub;

// The `key = value` lines of a block (comments and its heading left out).
const assignments = (block) =>
  block
    .split("\n")
    .map((l) => /^([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$/.exec(l.trim()))
    .filter(Boolean)
    .map((m) => ({ key: m[1], value: m[2] }));

// `key = value` in place of that key's line under `[table]`, or added at the table's end.
function setInTable(text, table, key, value) {
  const lines = text.split("\n");
  const head = lines.indexOf(`[${table}]`);
  assert.ok(head >= 0, `no [${table}] in the file:\n${text}`);
  let end = lines.findIndex((l, i) => i > head && l.startsWith("["));
  if (end < 0) end = lines.length;
  const at = lines.findIndex((l, i) => i > head && i < end && l.startsWith(`${key} =`));
  if (at >= 0) lines[at] = `${key} = ${value}`;
  else lines.splice(end, 0, `${key} = ${value}`);
  return lines.join("\n");
}

const envRef = (block, key) => {
  const m = new RegExp(`^${key}\\s*=\\s*"env:([A-Za-z_][A-Za-z0-9_]*)"\\s*$`, "m").exec(block);
  assert.ok(m, `the README's block should take ${key} from the environment:\n${block}`);
  return m[1];
};

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-readme-second-road-"));
  tg = await startTelegram({ token: TG_TOKEN });
  slack = await startFakeSlack({ appToken: APP, botToken: BOT });
});

after(async () => {
  await hub?.stop();
  await tg?.close();
  await slack?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

test("a second road's block goes into the table the hub wrote, and a pasted copy is refused by name", async () => {
  const dir = join(root, "config", "quellmark");
  const file = join(dir, "settings.toml");
  const telegram = readmeBlock("hub.telegram");
  const slackBlock = readmeBlock("hub.slack");
  const env = {
    [envRef(telegram, "token_ref")]: TG_TOKEN,
    [envRef(slackBlock, "app_token_ref")]: APP,
    [envRef(slackBlock, "bot_token_ref")]: BOT,
  };
  const options = { inherit: false, make: ["home", "data", "state", "run"], extra: env };
  const channels = async () => {
    const reply = await adminRequest(hub.env, { cmd: "status" });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.data.channels;
  };

  // The first road, written by hand without a version: the first start writes the whole file.
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(file, telegram.replace(/^api_base\s*=.*$/m, `api_base = "${tg.base}"`));
  hub = await startHub(root, options);
  await waitFor(async () => (await channels()).telegram?.startsWith("polling as "), "the Telegram link");
  assert.equal(await hub.stop(), 0);
  hub = undefined;
  const written = readFileSync(file, "utf8");
  assert.ok(written.startsWith("version = 1\n"), written);
  assert.ok(existsSync(join(dir, "settings.toml.v0.bak")));
  assert.match(written, /^\[hub\.slack\]$/m);

  // The second road's block pasted below: the table twice, named with what to do.
  writeFileSync(file, `${written}\n${slackBlock}\n`);
  await assert.rejects(startHub(root, options), (e) => {
    assert.match(
      e.message,
      /is not valid TOML: .*cannot redefine existing table 'hub\.slack': the file already has a \[hub\.slack\] table; set these keys in that table instead of adding a second \[hub\.slack\]/,
    );
    return true;
  });

  // The README's way: the block's keys set in the table that is there.
  let edited = written;
  for (const { key, value } of assignments(slackBlock)) edited = setInTable(edited, "hub.slack", key, value);
  edited = setInTable(edited, "hub.slack", "api_base", `"http://127.0.0.1:${slack.port}/api/"`);
  writeFileSync(file, edited);
  hub = await startHub(root, options);
  await waitFor(async () => (await channels()).slack === "connected (Socket Mode)", "the Slack link");
  // Both roads come up on their own threads: the first to report does not wait for the other.
  await waitFor(async () => /^polling as /.test((await channels()).telegram ?? ""), "the Telegram link");
  assert.equal(readFileSync(file, "utf8"), edited);
});
