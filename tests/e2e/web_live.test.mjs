// The web client's live model in headless Chromium against a real `qm-hub serve`: a picture
// uploaded, sent and downloaded back byte for byte, another device's words shown as they come,
// a tier 3 question allowed with the page's device key, the page catching up after the hub
// restarts, and a file over the limit refused in the page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { adminRequest, Device, pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const T = { timeout: EVENTUALLY_MS };
// A 1 x 1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);
const MIB = 1048576;

let root;
let hub;
let browser;
let phone;
let session;
let page;
let problems;
const fileRequests = [];

function url() {
  return `http://${hub.address}`;
}

// The hub under `root`, with an attachment limit of 1 MiB so the refusal needs no large file.
async function start(port = 0) {
  hub = await startHub(root, { inherit: false, make: ["home", "config", "data", "state", "run"], port });
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-web-live-"));
  mkdirSync(join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(join(root, "config", "quellmark", "settings.toml"), "version = 1\n\n[hub.limits]\nmax_attachment_mib = 1\n", {
    mode: 0o600,
  });
  await start();
  browser = await launchChromium(join(root, "home"));

  // Another client of the same hub, as a phone would be.
  phone = await Device.create(hub, "Phone");
  await phone.pair(await pairingCode(hub.env));
  session = await phone.open();

  const context = await browser.newContext({ acceptDownloads: true });
  page = await context.newPage();
  problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !/^Failed to load resource|WebSocket/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/v1/files/")) fileRequests.push(`${r.method()} ${r.url()}`);
  });
  await page.goto(url() + "/");
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  await page.getByLabel("Pairing code").fill(await pairingCode(hub.env));
  await page.getByLabel("Name for this browser").fill("Desk browser");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText(/^Connected · Desk browser · loopback/).first().waitFor(T);
});

after(async () => {
  session?.ws.close();
  await browser?.close();
  await hub?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

// Opens a conversation the phone starts, from the page's list.
async function openNew(title) {
  const conv = await session.ok("conversation.new", { title });
  await page.getByRole("link", { name: new RegExp(title) }).click();
  await page.getByPlaceholder("Message Claude…").waitFor(T);
  return conv;
}

test("a picture goes up, is sent, comes back byte for byte, and the phone's words show", async () => {
  const conv = await openNew("Holiday photos");
  await page.locator('input[type="file"]').setInputFiles({ name: "beach.png", mimeType: "image/png", buffer: PNG });
  await page.locator(".attachments .state").getByText(`${PNG.length} B`).waitFor(T);
  await page.getByPlaceholder("Message Claude…").fill("Look at this");
  await page.getByRole("button", { name: "Send", exact: true }).click();

  // This hub starts no workers, so the send itself is refused, but the message is kept with
  // its file and announced.
  const sent = await session.next((f) => f.type === "event" && f.kind === "message.in" && f.conversation === conv.id);
  assert.equal(sent.data.text, "Look at this");
  assert.equal(sent.data.attachments.length, 1);
  const att = sent.data.attachments[0];
  assert.deepEqual({ ...att, id: "" }, { id: "", name: "beach.png", mime: "image/png", size: PNG.length });
  const stored = readFileSync(join(root, "data", "quellmark", "hub", "files", att.id));
  assert.ok(stored.equals(PNG), "the stored file differs from the upload");

  // Shown inline, and downloaded through the chip.
  await page.locator(`img[alt="beach.png"]`).waitFor(T);
  const [download] = await Promise.all([
    page.waitForEvent("download", T),
    page.getByRole("button", { name: /^beach\.png/ }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "beach.png");
  assert.ok(readFileSync(await download.path()).equals(PNG), "the downloaded file differs from the upload");

  await session.call("message.send", { conversation: conv.id, text: "Lovely, from the phone" });
  await page.getByText("Lovely, from the phone").waitFor(T);
  // Uploads, the inline picture and the download: one request each, all through one-time tickets.
  assert.deepEqual(
    fileRequests.map((r) => r.split(" ")[0]),
    ["POST", "GET", "GET"],
  );
  assert.deepEqual(problems, []);
});

test("the page allows a tier 3 question with its device key", async () => {
  const conv = await openNew("Clean up");
  const reply = adminRequest(hub.env, { cmd: "approval-request", conversation: conv.id, tool: "Bash", input: { command: "rm build.log" } });
  const asked = await session.next((f) => f.type === "event" && f.kind === "approval.asked" && f.conversation === conv.id);
  assert.equal(asked.data.tier, 3);
  await page.getByRole("button", { name: "Approve with this device" }).click();
  // The hub checked the signature over its own box id, the approval and its hash before it let the worker go on.
  assert.deepEqual(await reply, { ok: true, data: { allow: true, message: "" } });
  const answered = await session.next((f) => f.type === "event" && f.kind === "approval.answered" && f.data.id === asked.data.id);
  assert.equal(answered.data.state, "allowed");
  assert.match(answered.data.by, /^device:/);
  assert.notEqual(answered.data.by, `device:${phone.id}`);
  await page.getByText(/^Approved/).first().waitFor(T);
  assert.deepEqual(problems, []);
});

test("after the hub restarts the page reconnects and catches up", async () => {
  // The page's next connections wait at the gate until the hub has moved on without it; what
  // the hub then sends it is kept.
  let openGate;
  const gate = new Promise((resolve) => (openGate = resolve));
  const received = [];
  await page.routeWebSocket(/\/v1\/ws$/, async (ws) => {
    await gate;
    const server = ws.connectToServer();
    server.onMessage((m) => {
      received.push(JSON.parse(m));
      ws.send(m);
    });
  });
  const port = Number(new URL(url()).port);
  session.ws.close();
  await hub.stop();
  await page.locator(".connection[data-status=reconnecting]").first().waitFor(T);
  await start(port);
  session = await phone.open();
  const conv = await session.ok("conversation.new", { title: "After the restart" });
  await session.call("message.send", { conversation: conv.id, text: "Still here?" });
  openGate();

  await page.getByText(/^Connected · Desk browser · loopback/).first().waitFor(T);
  await page.getByRole("link", { name: /After the restart/ }).click();
  await page.getByText("Still here?").waitFor(T);
  // It came by replay, or by a snapshot after a gap: never live, as it was made while the page was away.
  const connected = received.find((f) => f.type === "connected");
  assert.ok(connected, JSON.stringify(received.map((f) => f.type)));
  const replayed = received.some((f) => f.type === "event" && f.kind === "conversation.created" && f.data.id === conv.id);
  const snapshotted = received.some(
    (f) => f.type === "result" && f.ok && Array.isArray(f.result?.conversations) && f.result.conversations.some((c) => c.id === conv.id),
  );
  if (connected.resumed === "replay") assert.ok(replayed, "the replay does not carry the new conversation");
  else assert.ok(snapshotted, `resumed ${connected.resumed} without a snapshot that holds the new conversation`);
  await page.unrouteAll();
  assert.deepEqual(problems, []);
});

test("a file over the machine's limit is refused in the page; nothing reaches the file route", async () => {
  await openNew("Too big");
  const before = fileRequests.length;
  await page
    .locator('input[type="file"]')
    .setInputFiles({ name: "big.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(MIB + 1, 7) });
  await page.getByText("big.bin is 1.0 MB; the most the machine takes is 1.0 MB.").waitFor(T);
  assert.equal(fileRequests.length, before);
  assert.deepEqual(problems, []);
});
