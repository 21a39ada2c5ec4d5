// A tool call never reads as done before the owner allowed it: in Chromium, against a real
// `qm-hub serve` running the real Claude Code CLI on a fake Messages API, a `touch` waits on its
// card, is approved, denied, or runs out, and its chip says so, also after the page is loaded again;
// the conversation list's line never shows a denied call as run.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { startClaudeHub } from "./support/claude_cli.mjs";
import { pairingCode } from "./support/hub_device.mjs";

// The CLI starts slowly beside a sanitizer build of the hub; an approval runs out after 30 s.
const T = { timeout: 90000 };
let root;
let browser;
const hubs = [];

// The model asks to touch the file the owner names in `work`, then says what the tool answered.
const respond = (work) => (req) => {
  if (req.toolResults.length) return { text: req.toolResults[0].is_error ? "It was not done." : "It is done." };
  const m = /TOUCH (\S+)/.exec(req.lastUserText);
  if (m) return { tool: { name: "Bash", input: { command: `touch ${path.join(work, m[1])}`, description: "make a file" } } };
  return { text: "Hello." };
};

async function claudeHub(name, settings = "") {
  const dir = path.join(root, name);
  const started = await startClaudeHub(dir, respond(path.join(dir, "work")), settings);
  hubs.push(started);
  return started;
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-web-outcomes-"));
  browser = await launchChromium(root);
});

after(async () => {
  await browser?.close();
  for (const h of hubs) {
    await h.hub?.stop();
    await h.api?.close();
  }
  if (root) await rm(root, { recursive: true, force: true });
});

async function pairedPage(hub) {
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
  await dialog.getByLabel("Title (optional)").fill("Outcomes");
  await dialog.getByRole("button", { name: "Start" }).click();
  await page.getByRole("heading", { name: "Outcomes", level: 2 }).waitFor(T);
  return { context, page, problems };
}

async function ask(page, file) {
  const box = page.getByLabel("Message");
  await box.fill(`please TOUCH ${file}`);
  await box.press("Enter");
  const card = page.locator(".detail .approval");
  await card.waitFor(T);
  return card;
}

// The chip of the call on `file`: its state label (none when it went ahead) and its text.
async function chip(page, file, label) {
  const c = page.locator(".detail .tool-chip", { hasText: file });
  await c.waitFor(T);
  if (label) await c.locator(".chip-state", { hasText: label }).waitFor(T);
  const state = (await c.locator(".chip-state").count()) ? await c.locator(".chip-state").textContent() : null;
  return { state, text: await c.locator(".chip-text").textContent() };
}

async function reload(page) {
  await page.reload();
  await page.getByText(/^Connected · /).waitFor(T);
  await page.getByRole("heading", { name: "Outcomes", level: 2 }).waitFor(T);
}

test("waiting, approved and denied calls read as such, before and after a reload", async () => {
  const { hub, work } = await claudeHub("answered");
  const { context, page, problems } = await pairedPage(hub);

  // Waiting: the card is open and the chip does not say it ran.
  await ask(page, "yes.txt");
  let c = await chip(page, "yes.txt", "Waiting for your answer");
  assert.match(c.text, /^run: touch /);
  await reload(page);
  c = await chip(page, "yes.txt", "Waiting for your answer");
  assert.match(c.text, /^run: touch /);
  assert.equal(existsSync(path.join(work, "yes.txt")), false);

  await page.locator(".detail .approval").getByRole("button", { name: /^Approve/ }).click();
  await page.locator(".message.assistant", { hasText: "It is done." }).waitFor(T);
  assert.equal(existsSync(path.join(work, "yes.txt")), true);
  c = await chip(page, "yes.txt", "Approved");
  assert.match(c.text, /^ran: touch /);
  await reload(page);
  assert.deepEqual(await chip(page, "yes.txt", "Approved"), c);

  await ask(page, "no.txt");
  await page.locator(".detail .approval").getByRole("button", { name: "Deny" }).click();
  await page.locator(".message.assistant", { hasText: "It was not done." }).waitFor(T);
  c = await chip(page, "no.txt", "Denied, not run");
  assert.match(c.text, /^run: touch /);
  await reload(page);
  assert.deepEqual(await chip(page, "no.txt", "Denied, not run"), c);
  assert.equal(existsSync(path.join(work, "no.txt")), false);
  // The approved call still reads as run, the denied one nowhere does.
  assert.equal((await chip(page, "yes.txt")).state, "Approved");
  const row = page.locator(".list-column .row", { hasText: "Outcomes" }).locator(".row-line");
  await row.waitFor(T);
  assert.doesNotMatch(await row.textContent(), /ran: touch|no\.txt/);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a call nobody answered reads as run out, also after a reload", async () => {
  const { hub, work } = await claudeHub("expired", "\n[hub.limits]\napproval_expiry_secs = 30\n");
  const { context, page, problems } = await pairedPage(hub);
  await ask(page, "late.txt");
  await chip(page, "late.txt", "Waiting for your answer");
  const c = await chip(page, "late.txt", "Ran out, not run");
  assert.match(c.text, /^run: touch /);
  await reload(page);
  assert.deepEqual(await chip(page, "late.txt", "Ran out, not run"), c);
  assert.equal(existsSync(path.join(work, "late.txt")), false);
  assert.deepEqual(problems, []);
  await context.close();
});
