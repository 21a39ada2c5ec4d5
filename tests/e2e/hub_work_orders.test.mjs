// Work orders end to end: in Chromium against a real `qm-hub serve` whose gateway is the stand-in
// ploverd, the owner starts "A work order", sees the run's note, denies its approval question on
// the card, and carries on in the same run after the gateway closed; a device's "/order" starts
// a second one.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { startFakePloverd } from "./support/fake_ploverd.mjs";
import { Device, pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { pairPage, storedDeviceId, watchedPage } from "./support/web_page.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const T = { timeout: EVENTUALLY_MS };
const TOKEN = "gateway-token-e2e";
let root;
let gateway;
let hub;
let browser;
let owner; // a device's session, beside the browser

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-work-orders-"));
  gateway = await startFakePloverd({ token: TOKEN });
  await mkdir(path.join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  await writeFile(
    path.join(root, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub.ploverd]\nenabled = true\nurl = "ws://127.0.0.1:${gateway.port}/ws"\n` +
      `token_ref = "env:QM_E2E_PLOVERD_TOKEN"\n`,
  );
  hub = await startHub(root, {
    inherit: false,
    make: ["home", "config", "data", "state", "run"],
    extra: { QM_E2E_PLOVERD_TOKEN: TOKEN },
  });
  browser = await launchChromium(root);
  const device = await Device.create(hub, "Owner script");
  await device.pair(await pairingCode(hub.env));
  owner = await device.open();
  assert.equal(owner.first.type, "connected", JSON.stringify(owner.first));
});

after(async () => {
  owner?.ws.close();
  await browser?.close();
  await hub?.stop();
  await gateway?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

// The frames the hub sent from index `from` on, parsed, once `match` accepts one of them.
async function sent(match, from = 0) {
  const deadline = Date.now() + EVENTUALLY_MS;
  for (;;) {
    const found = gateway.frames
      .slice(from)
      .filter((f) => f.dir === "in")
      .map((f) => JSON.parse(f.text))
      .find(match);
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`the gateway got no such frame; it saw:\n${gateway.lines.join("\n")}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
const call = (op, args = () => true) => (f) => f.type === "call" && f.op === op && args(f.args);

test("a work order from the web client, its note, its question and the same run after the gateway closed", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const { page, problems } = await watchedPage(context);
  await pairPage(page, hub, T);
  const deviceId = await storedDeviceId(page);
  assert.match(deviceId, /\S/);

  await page.getByRole("button", { name: "New", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "New conversation" });
  await dialog.getByText("A work order").click();
  await dialog.getByLabel("What should it do?").fill("check the shop");
  await dialog.getByRole("button", { name: "Start" }).click();

  const hello = await sent((f) => f.type === "connect");
  assert.deepEqual(hello, {
    type: "connect",
    protocol: 1,
    token: TOKEN,
    client: { name: "qm-hub", version: "0.1.0", kind: "cli" },
  });
  const start = await sent(call("new"));
  assert.deepEqual(start.args, { name: "check the shop", charter: "A work order started from Quellmark's connector hub." });
  const submit = await sent(call("submit"));
  assert.equal(submit.args.content, "check the shop");
  assert.equal(submit.args.id, "run_1");
  assert.match(submit.idempotencyKey, /^c_\w+:submit:[\w-]{8}$/);

  // The run's note, from "ploverd".
  gateway.command("note The shop is open and the shelves are full.");
  const note = page.locator(".detail .message.assistant", { hasText: "The shop is open and the shelves are full." });
  await note.waitFor(T);
  assert.equal(await note.locator(".meta strong").textContent(), "Ploverd");

  // Its question, denied on the card.
  gateway.command("approval ap1 shell rm -rf /srv/shop/cache");
  const card = page.locator(".detail .approval");
  await card.waitFor(T);
  await card.getByText("work order wants to: rm -rf /srv/shop/cache").waitFor(T);
  await card.getByRole("button", { name: "Deny" }).click();
  const reject = await sent(call("reject"));
  assert.deepEqual(reject.args, { id: "ap1", by: `hub:device:${deviceId}`, note: "answered through Quellmark's connector hub" });

  // The gateway goes away; the next message connects again and goes into the same run.
  const closedAt = gateway.lines.length;
  gateway.command("close");
  // Until the hub has seen the close, a message would still go to the connection that ended.
  const deadline = Date.now() + EVENTUALLY_MS;
  for (;;) {
    const list = await owner.ok("conversation.list", {});
    const order = list.find((c) => c.title === "check the shop");
    if (order?.state === "idle") break;
    assert.ok(Date.now() < deadline, `the work order did not end: ${JSON.stringify(order)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const mark = gateway.frames.length;
  const box = page.getByLabel("Message");
  await box.fill("and the stock");
  await box.press("Enter");
  const again = await sent(call("submit", (a) => a.content === "and the stock"), mark);
  assert.equal(again.args.id, "run_1");
  assert.ok(gateway.lines.slice(closedAt).includes("HELLO ok"), "the hub said hello again");
  assert.equal(gateway.frames.slice(mark).filter((f) => f.dir === "in" && JSON.parse(f.text).op === "new").length, 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("/order from a device starts a second work order", async () => {
  const s = owner;
  const first = await s.ok("conversation.new", { target: "ploverd", title: "first order" });
  gateway.run = "run_2";
  const mark = gateway.frames.length;
  await s.ok("message.send", { conversation: first.id, text: "/order check the shop" });
  const start = await sent(call("new"), mark);
  assert.equal(start.args.name, "check the shop");
  const submit = await sent(call("submit"), mark);
  assert.equal(submit.args.content, "check the shop");
  assert.equal(submit.args.id, "run_2");
  assert.notEqual(submit.idempotencyKey.split(":")[0], first.id);
});
