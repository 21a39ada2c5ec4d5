// The web client's screens in headless Chromium against a real `qm-hub serve`: messages rendered
// without fetching what they name, a read-only device, approval cards answered (and not answered
// by a script), the countdown on the hub's clock, the composer's limits and commands, a pane on a
// narrow window, the audit screen's bound, and revoking the page's own device.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { adminRequest as sharedAdminRequest, Device, pairingCode, startFakeApp } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const T = { timeout: EVENTUALLY_MS };
let home;
let hub;
let url;
let browser;
let app;
let owner;
let session;
// Every tab-read the terminal application was asked for.
const paneReads = [];

before(async () => {
  home = mkdtempSync(join(tmpdir(), "qm-web-screens-"));
  hub = await startHub(home, { inherit: false, make: ["home", "config", "data", "state", "run"] });
  url = `http://${hub.address}`;
  // The terminal application: one open pane and one that has exited, and an idle desk.
  app = await startFakeApp(hub.env, (cmd) => {
    if (cmd.cmd === "tab-list")
      return {
        ok: true,
        data: [
          { id: 3, title: "build", profile: "default", agent: "claude", active: true, exited: false },
          { id: 4, title: "old", profile: "default", agent: null, active: false, exited: true },
        ],
      };
    if (cmd.cmd === "tab-read") {
      paneReads.push(Date.now());
      return { ok: true, data: { text: "line one   \nline two\n$ " } };
    }
    if (cmd.cmd === "agent-status")
      return { ok: true, data: { mode: "ask", estop: false, pending: [], sessions: [], allowed: 0, denied: 0 } };
    return { ok: true };
  });
  browser = await launchChromium(home);
  owner = await Device.create(hub, "Owner script");
  await owner.pair(await pairingCode(hub.env));
  session = await owner.open();
  assert.equal(session.first.type, "connected", JSON.stringify(session.first));
});

after(async () => {
  await browser?.close();
  session?.ws.close();
  app?.close();
  await hub?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

// The hub keeps few conversations open at once: each test starts from none.
afterEach(async () => {
  for (const c of await session.ok("conversation.list", {})) await session.ok("conversation.close", { id: c.id });
});

const adminRequest = (request) => sharedAdminRequest(hub.env, request);

// A worker's permission request, as Claude Code's hook sends it; resolves with the hub's answer.
const askFor = (conversation, tool, input) => adminRequest({ cmd: "approval-request", conversation, tool, input });

// A settled-or-not probe for a promise.
const settled = (p) => Promise.race([p.then(() => true), new Promise((r) => setTimeout(() => r(false), 0))]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openPage({ scope, viewport, init } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 900 } });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !/^Failed to load resource|WebSocket/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  let code;
  if (scope) {
    const reply = await adminRequest({ cmd: "pair-new", kind: "device", channel: null, scope });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    code = reply.data.code;
  } else code = await pairingCode(hub.env);
  await page.goto(url + "/");
  await page.getByLabel("Pairing code").fill(code);
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText(/^Connected · /).waitFor(T);
  return { context, page, problems, requests };
}

// Starts a conversation from the page's dialog; gives its id from the address.
async function startConversation(page, title) {
  await page.getByRole("button", { name: "New", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "New conversation" });
  await dialog.getByLabel("Title (optional)").fill(title);
  await dialog.getByRole("button", { name: "Start" }).click();
  await page.getByRole("heading", { name: title, level: 2 }).waitFor(T);
  return decodeURIComponent(new URL(page.url()).pathname.slice(3));
}

test("a message renders as Markdown and nothing it names as an image is fetched", async () => {
  const fetched = [];
  const images = http.createServer((req, res) => {
    fetched.push(req.url);
    res.writeHead(200, { "content-type": "image/png" }).end();
  });
  await new Promise((r) => images.listen(0, "127.0.0.1", r));
  const port = images.address().port;
  const { context, page, problems, requests } = await openPage();
  await startConversation(page, "Pictures");
  await page.getByText("Say what you need").waitFor(T);

  const box = page.getByLabel("Message");
  await box.fill(`Look: ![a cat](http://127.0.0.1:${port}/cat.png) and **bold** <img src="http://127.0.0.1:${port}/raw.png">`);
  await box.press("Enter");
  await page.getByRole("link", { name: "Image: a cat" }).waitFor(T);
  assert.equal(await page.getByRole("link", { name: "Image: a cat" }).getAttribute("target"), "_blank");
  const shown = page.locator(".message .md");
  await shown.locator("strong", { hasText: "bold" }).waitFor(T);
  assert.match(await shown.textContent(), new RegExp(`<img src="http://127\\.0\\.0\\.1:${port}/raw\\.png">$`));
  // This hub runs no workers: the message is kept and the composer says why it went no further.
  await page.locator(".composer .error").waitFor(T);
  await sleep(1000);
  assert.deepEqual(fetched, []);
  assert.deepEqual(
    requests.filter((u) => u.includes(`:${port}/`)),
    [],
  );
  assert.deepEqual(problems, []);
  await context.close();
  images.close();
});

test("the composer offers the mode commands for /mo and refuses 65,537 characters", async () => {
  const { context, page, problems } = await openPage();
  await startConversation(page, "Limits");
  const box = page.getByLabel("Message");
  await box.fill("/mo");
  const offered = page.getByRole("listbox", { name: "Commands" }).getByRole("option");
  assert.deepEqual(await offered.locator("code").allTextContents(), ["/mode watch", "/mode ask", "/mode trusted 10"]);
  await offered.filter({ hasText: "/mode ask" }).click();
  assert.equal(await box.inputValue(), "/mode ask");
  await box.press("Escape");
  assert.equal(await box.inputValue(), "");

  await box.fill("x".repeat(65536));
  assert.equal(await page.getByRole("button", { name: "Send", exact: true }).isEnabled(), true);
  await page.getByText("65,536 / 65,536 characters.").waitFor(T);
  await box.fill("x".repeat(65537));
  await page.getByText("65,537 / 65,536 characters.").waitFor(T);
  assert.equal(await page.getByRole("button", { name: "Send", exact: true }).isDisabled(), true);
  assert.deepEqual(problems, []);
  await context.close();
});

test("files attached in the composer go up, travel with the message and come down again", async () => {
  const { context, page, problems } = await openPage();
  await startConversation(page, "Files");
  // A one-pixel PNG and a text file.
  const png = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
    "base64",
  );
  await page.locator(".composer input[type=file]").setInputFiles([
    { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello from the page\n") },
    { name: "dot.png", mimeType: "image/png", buffer: png },
  ]);
  const listed = page.locator(".composer .attachments li");
  await listed.filter({ hasText: "notes.txt" }).getByText("20 B").waitFor(T);
  await listed.filter({ hasText: "dot.png" }).getByText(`${png.length} B`).waitFor(T);
  await page.getByRole("button", { name: "Send", exact: true }).click();

  const message = page.locator(".message", { hasText: "(attachment)" });
  await message.locator("img.preview").waitFor(T);
  const download = page.waitForEvent("download", T);
  await message.getByRole("button", { name: /notes\.txt/ }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), "notes.txt");
  const chunks = [];
  for await (const c of await file.createReadStream()) chunks.push(c);
  assert.equal(Buffer.concat(chunks).toString(), "hello from the page\n");
  assert.deepEqual(problems, []);
  await context.close();
});

test("a device with only the read scope can look but not act", async () => {
  const c = await session.ok("conversation.new", { title: "Read only view" });
  const reply = askFor(c.id, "Bash", { command: "rm build.log" });
  const { context, page, problems } = await openPage({ scope: ["read"] });
  await page.getByRole("link", { name: /Read only view/ }).waitFor(T);
  assert.equal(await page.getByRole("button", { name: "New", exact: true }).count(), 0);
  await page.getByRole("link", { name: /Read only view/ }).click();
  await page.getByRole("heading", { name: "Read only view", level: 2 }).waitFor(T);
  await page.getByText("This device can read but not write.").waitFor(T);
  assert.equal(await page.getByLabel("Message").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Stop" }).count(), 0);
  const card = page.locator(".detail .approval");
  await card.locator(".badge.tier", { hasText: "Needs your device" }).waitFor(T);
  assert.equal(await card.locator(".phone").textContent(), " Approve this on your phone");
  assert.equal(await card.getByRole("button").count(), 0);

  await page.getByRole("button", { name: "Ask" }).click();
  await page.getByText("This device can't change the mode.").waitFor(T);
  for (const name of [/^Watch/, /^Ask/, /^Trusted/]) assert.equal(await page.getByRole("button", { name }).last().isDisabled(), true);

  const a = (await session.ok("approval.list", {})).find((x) => x.conversation === c.id);
  await session.ok("approval.answer", { id: a.id, hash: a.hash, allow: false });
  assert.equal((await reply).data.allow, false);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a tier-3 card counts down on the hub's clock, ignores a script's click and signs a person's", async () => {
  // This browser's clock runs an hour ahead of the machine's.
  const { context, page, problems } = await openPage({
    init: () => {
      const real = Date.now.bind(Date);
      Date.now = () => real() + 3600000;
    },
  });
  const id = await startConversation(page, "Clean up");
  const reply = askFor(id, "Bash", { command: "rm build.log" });
  const card = page.locator(".detail .approval");
  await card.locator(".badge.tier", { hasText: "Needs your device" }).waitFor(T);
  assert.equal(await card.getByRole("timer").textContent(), "Expired");
  // Until the first pong the page cannot know the skew; a nudge asks for one.
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  const timer = card.getByRole("timer");
  await page.waitForFunction(() => /^[45]:\d\d$/.test(document.querySelector(".detail .approval [role=timer]")?.textContent ?? ""), null, T);
  assert.match(await timer.textContent(), /^[45]:\d\d$/);

  const approve = card.getByRole("button", { name: "Approve with this device" });
  await approve.waitFor(T);
  await page.getByText("Your approval is signed with this browser's device key, for exactly this action.").waitFor(T);
  // A click made by a script on the page is not the person's.
  await page.evaluate(() =>
    [...document.querySelectorAll(".detail .approval button")].find((b) => b.textContent === "Approve with this device").click(),
  );
  await sleep(1500);
  assert.equal(await settled(reply), false);
  assert.equal(await approve.textContent(), "Approve with this device");

  await approve.click();
  assert.deepEqual(await reply, { ok: true, data: { allow: true, message: "" } });
  await page.locator(".notice.resolved").getByText(/^Approved: .* · device /).waitFor(T);
  assert.equal(await card.count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a pane conversation on a narrow window has Chat and Screen, and the screen stops reading while hidden", async () => {
  const { context, page, problems } = await openPage({ viewport: { width: 600, height: 900 } });
  await page.getByRole("button", { name: "New", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "New conversation" });
  await dialog.getByText("A pane", { exact: true }).click();
  await dialog.getByText("build").waitFor(T);
  assert.equal(await dialog.getByText("old").count(), 0);
  await dialog.getByRole("button", { name: "Start" }).click();
  await page.getByRole("tab", { name: "Chat" }).waitFor(T);
  await page.getByPlaceholder("Send to pane 3…").waitFor(T);
  assert.equal(paneReads.length, 0);

  await page.getByRole("tab", { name: "Screen" }).click();
  await page.getByText("live · view only").waitFor(T);
  await page.locator(".xterm-rows", { hasText: "line one" }).waitFor(T);
  // It reads again and again while shown: wait for a second read rather than a fixed time.
  for (const deadline = Date.now() + T.timeout; paneReads.length < 2 && Date.now() < deadline; ) await sleep(100);
  assert.ok(paneReads.length >= 2, `${paneReads.length} reads`);

  // The browser hides the page (another tab in front).
  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.getByText("paused (tab hidden)").waitFor(T);
  await sleep(500);
  const hidden = paneReads.length;
  await sleep(4000);
  // A read already on its way when the page hid may land late on a busy machine; reading on
  // would be a read every second.
  assert.ok(paneReads.length <= hidden + 1, `${paneReads.length - hidden} reads while hidden`);

  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.getByText("live · view only").waitFor(T);
  await page.getByRole("tab", { name: "Chat" }).click();
  await sleep(500);
  const onChat = paneReads.length;
  await sleep(3500);
  assert.ok(paneReads.length <= onChat + 1, `${paneReads.length - onChat} reads on the Chat tab`);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the audit screen never holds more than 400 entries", async () => {
  const { context, page, problems } = await openPage();
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Audit log" }).click();
  await page.getByRole("heading", { name: "Audit log" }).waitFor(T);
  await page.locator(".audit-list li").first().waitFor(T);

  // Each connection of a device is one entry.
  for (let i = 0; i < 450; i++) (await owner.open()).ws.close();
  const newest = (await adminRequest({ cmd: "audit", limit: 1 })).data.at(-1).id;
  let most = 0;
  const deadline = Date.now() + 40000;
  for (;;) {
    const ids = await page.locator(".audit-list li").evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
    most = Math.max(most, ids.length);
    assert.ok(ids.length <= 400, `${ids.length} entries held`);
    if (ids[0] >= newest) {
      // Each poll takes the newest 200 after what is held, so the 400 kept may have gaps.
      assert.ok(ids.length > 200, `${ids.length} entries held`);
      assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
      break;
    }
    assert.ok(Date.now() < deadline, `the newest entry ${newest} never showed; first is ${ids[0]}`);
    await sleep(250);
  }
  await page.getByRole("combobox").selectOption("connect");
  assert.ok((await page.locator(".audit-list li").count()) > 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("revoking the page's own device from the devices screen shows that it was revoked", async () => {
  const { context, page, problems } = await openPage();
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Devices" }).click();
  await page.getByRole("heading", { name: "Devices" }).waitFor(T);
  const own = page.locator(".device-list li", { hasText: "this device" });
  await own.getByRole("button", { name: "Revoke" }).click();
  await own.getByRole("button", { name: "Revoke this device" }).click();
  await page.getByRole("heading", { name: "This device was revoked" }).waitFor(T);
  assert.deepEqual(problems, []);
  await context.close();
});

// A chat's approval link ("{address}/#approve={id}") followed on a page, and the page's answers.
const approvalDialog = (page) => page.getByRole("dialog");
const noFragment = (page) => assert.equal(new URL(page.url()).hash, "", page.url());

test("an approval link opened on a signed-in page shows the card, takes the answer, and leaves the address bar", async () => {
  const c = await session.ok("conversation.new", { title: "Linked question" });
  const reply = askFor(c.id, "Bash", { command: "rm build.log" });
  const { context, page, problems } = await openPage();
  const a = await (async () => {
    for (;;) {
      const found = (await session.ok("approval.list", {})).find((x) => x.conversation === c.id);
      if (found) return found;
      await sleep(50);
    }
  })();

  // Followed from a chat into the page that is already open: only the fragment changes.
  await page.evaluate((id) => {
    location.hash = "approve=" + id;
  }, a.id);
  const dialog = approvalDialog(page);
  await dialog.getByRole("heading", { name: "A question from the machine" }).waitFor(T);
  const card = dialog.locator(".approval");
  await card.locator(".badge.tier", { hasText: "Needs your device" }).waitFor(T);
  assert.equal(await card.locator(".summary").textContent(), a.summary);
  noFragment(page);

  await card.getByRole("button", { name: "Deny" }).click();
  assert.equal((await reply).data.allow, false);
  await dialog.getByRole("heading", { name: "This question is answered" }).waitFor(T);
  await dialog.getByText(/^Denied: .* · device /).waitFor(T);
  await dialog.getByRole("button", { name: "Close" }).click();
  assert.equal(await approvalDialog(page).count(), 0);

  // An id the machine never gave.
  await page.evaluate(() => {
    location.hash = "approve=a_neverasked";
  });
  await approvalDialog(page).getByRole("heading", { name: "This question is gone" }).waitFor(T);
  noFragment(page);
  assert.deepEqual(problems, []);
  await context.close();
});

test("an approval link that opens a new page shows it after pairing, or after signing in with the stored device", async () => {
  const c = await session.ok("conversation.new", { title: "Asked from a chat" });
  const waiting = askFor(c.id, "Bash", { command: "rm build.log" });
  const answered = askFor(c.id, "Bash", { command: "rm old.log" });
  let pending;
  let done;
  for (;;) {
    const list = (await session.ok("approval.list", {})).filter((x) => x.conversation === c.id);
    pending = list.find((x) => x.summary.includes("build.log"));
    done = list.find((x) => x.summary.includes("old.log"));
    if (pending && done) break;
    await sleep(50);
  }
  // Answered from elsewhere before any page saw it: only the machine's log knows how it ended.
  await session.ok("approval.answer", { id: done.id, hash: done.hash, allow: false });
  assert.equal((await answered).data.allow, false);

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));

  // A browser that was never paired: the link waits through pairing.
  await page.goto(`${url}/#approve=${pending.id}`);
  await page.getByLabel("Pairing code").waitFor(T);
  noFragment(page);
  await page.getByLabel("Pairing code").fill(await pairingCode(hub.env));
  await page.getByRole("button", { name: "Pair this browser" }).click();
  const card = approvalDialog(page).locator(".approval");
  await card.locator(".summary", { hasText: "build.log" }).waitFor(T);
  await approvalDialog(page).getByRole("button", { name: "Close" }).click();

  // The same browser, paired: each link loads the page, which signs in and then shows it.
  const cases = [
    [pending.id, "A question from the machine", null],
    [done.id, "This question is answered", /^Denied: .*old\.log.* · device /],
    ["a_neverasked", "This question is gone", null],
    ["%3Cb%3Ebold", "This question is gone", null],
  ];
  for (const [id, heading, line] of cases) {
    await page.goto("about:blank");
    await page.goto(`${url}/#approve=${id}`);
    const dialog = approvalDialog(page);
    await dialog.getByRole("heading", { name: heading }).waitFor(T);
    if (line) await dialog.getByText(line).waitFor(T);
    if (id === pending.id) await dialog.locator(".approval .summary", { hasText: "build.log" }).waitFor(T);
    noFragment(page);
  }
  await session.ok("approval.answer", { id: pending.id, hash: pending.hash, allow: false });
  assert.equal((await waiting).data.allow, false);
  assert.deepEqual(problems, []);
  await context.close();
});
