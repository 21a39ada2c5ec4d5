// One whole Claude Code session from the web client in headless Chromium: a real `qm-hub serve`
// runs the real Claude Code CLI against a fake Messages API. A new conversation, a reply streamed
// with a caret that ends as rendered Markdown, a `touch` approved on its card with the tool's chip
// after it, then Stop.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { writeClaudeWrapper } from "./support/claude_cli.mjs";
import { startFakeMessagesApi } from "./support/fake_messages_api.mjs";
import { pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";

// The CLI starts slowly beside a sanitizer build of the hub.
const T = { timeout: 60000 };
let root;
let work;
let api;
let hub;
let browser;

// The model's side, chosen by the owner's last words.
function respond(req) {
  if (req.toolResults.length) return { text: "Done: the file is **there**." };
  const text = req.lastUserText;
  const m = /TOUCH (\S+)/.exec(text);
  if (m) return { tool: { name: "Bash", input: { command: `touch ${path.join(work, m[1])}`, description: "make a file" } } };
  if (text.includes("SLOW")) return { text: "word ".repeat(300).trim(), chunks: 300, chunkDelayMs: 100 };
  return { text: "## Hello\n\nI am **Claude**; here is `code`:\n\n- one\n- two", chunks: 12, chunkDelayMs: 250 };
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-web-claude-"));
  work = path.join(root, "work");
  await mkdir(work, { recursive: true });
  api = await startFakeMessagesApi(respond);
  const wrapper = await writeClaudeWrapper(path.join(root, "bin"), api.url);
  await mkdir(path.join(root, "config", "quellmark"), { recursive: true });
  await writeFile(
    path.join(root, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub.claude]\nbin = "${wrapper}"\ncwd = "${work}"\n`,
  );
  hub = await startHub(root, { inherit: false, make: ["home", "config", "data", "state", "run"] });
  browser = await launchChromium(root);
});

after(async () => {
  await browser?.close();
  await hub?.stop();
  await api?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

test("a whole session: new conversation, a streamed reply, an approved touch, then Stop", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !/^Failed to load resource|WebSocket/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`http://${hub.address}/`);
  await page.getByLabel("Pairing code").fill(await pairingCode(hub.env));
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText(/^Connected · /).waitFor(T);

  await page.getByRole("button", { name: "New", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "New conversation" });
  await dialog.getByLabel("Title (optional)").fill("Session");
  await dialog.getByRole("button", { name: "Start" }).click();
  await page.getByRole("heading", { name: "Session", level: 2 }).waitFor(T);

  const box = page.getByLabel("Message");
  await box.fill("hello there");
  await box.press("Enter");
  // Streamed: the reply grows with a caret, then stands as rendered Markdown without one.
  await page.locator(".message.streaming .caret").waitFor(T);
  const reply = page.locator(".message.assistant:not(.streaming)", { hasText: "I am Claude" });
  await reply.waitFor(T);
  await reply.getByRole("heading", { name: "Hello" }).waitFor(T);
  assert.equal(await reply.locator(".md strong").textContent(), "Claude");
  assert.equal(await reply.locator(".md code").textContent(), "code");
  assert.equal(await reply.locator(".md li").count(), 2);
  assert.equal(await page.locator(".caret").count(), 0);

  await box.fill("please TOUCH made.txt");
  await box.press("Enter");
  const card = page.locator(".detail .approval");
  await card.waitFor(T);
  assert.equal(existsSync(path.join(work, "made.txt")), false);
  await card.getByRole("button", { name: /^Approve/ }).click();
  await page.locator(".message.assistant", { hasText: "Done: the file is there." }).waitFor(T);
  assert.equal(existsSync(path.join(work, "made.txt")), true);
  const chip = page.locator(".tool-chip", { hasText: "made.txt" });
  await chip.waitFor(T);
  await page.locator(".notice.resolved", { hasText: /^Approved: / }).waitFor(T);

  await box.fill("SLOW please");
  await box.press("Enter");
  await page.locator(".message.streaming .caret").waitFor(T);
  await page.getByRole("button", { name: "Stop" }).click();
  await page.getByText(/ · idle · /).waitFor(T);
  assert.equal(await page.locator(".caret").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Stop" }).count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});
