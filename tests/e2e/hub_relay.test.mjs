// The web client in Chromium through the fake relay to a real `qm-hub serve`: it pairs with the
// link the admin prints (on the relay's page), follows a conversation live, signs in again after
// a reload, sees the cut and the return; a device that claims another kind gets no more than a
// web device; and the relay never sees a byte of what the session says.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { startFakeRelay } from "./support/fake_relay.mjs";
import { admin, adminRequest, Device, pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { RelayDevice } from "./support/relay_client.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const T = { timeout: EVENTUALLY_MS };
const DIST = process.env.QM_WEB_DIST;
let root;
let relay;
let hub;
let browser;

async function relayStatus() {
  const status = await adminRequest(hub.env, { cmd: "status" });
  return status.data.channels.relay;
}

async function statusBecomes(text) {
  const give_up = Date.now() + EVENTUALLY_MS;
  let last;
  while (Date.now() < give_up) {
    last = await relayStatus();
    if (last === text) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(last, text);
}

before(async () => {
  assert.ok(DIST, "QM_WEB_DIST must name the built web client");
  root = mkdtempSync(join(tmpdir(), "qm-hub-relay-e2e-"));
  relay = await startFakeRelay({ dist: DIST });
  mkdirSync(join(root, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(root, "config", "quellmark", "settings.toml"),
    `[hub.relay]\nenabled = true\nurl = "${relay.url}"\n`,
    { mode: 0o600 },
  );
  hub = await startHub(root, { make: ["home", "config", "data", "state", "run"] });
  await statusBecomes(`connected to 127.0.0.1:${relay.port}`);
  browser = await launchChromium(root);
});

after(async () => {
  await browser?.close();
  await hub?.stop();
  await relay?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

test("pairs on the relay's page, follows live, signs in again, and sees the cut and its end", async () => {
  const out = await admin(hub.env, "pair", "device");
  const link = /^link {2}(\S+)$/m.exec(out)?.[1];
  assert.ok(link?.startsWith(relay.page + "/#pair="), `no link on the relay's page in: ${out}`);
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(link);
  await page.getByLabel("Name for this browser").fill("Far phone");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText("Connected · Far phone · relay").waitFor(T);

  // A conversation made on this machine shows up live on the far page.
  const local = await Device.create(hub, "desk");
  await local.pair(await pairingCode(hub.env));
  const session = await local.open();
  const title = "Relayed-MARKER-7f3a";
  await session.ok("conversation.new", { title });
  await page.getByText(title).first().waitFor(T);

  await page.reload();
  await page.getByText("Connected · Far phone · relay").waitFor(T);
  await page.getByText(title).first().waitFor(T);

  // The relay forwarded the whole session and saw none of it.
  assert.ok(relay.log.length > 4, "the relay forwarded frames");
  assert.equal(relay.logHas(Buffer.from(title)), false);
  assert.equal(relay.logHas(Buffer.from('"type":"connect"')), false);

  await admin(hub.env, "cut");
  await page.getByText("Cut: remote access is off").first().waitFor(T);
  await statusBecomes("cut");
  await admin(hub.env, "uncut");
  await statusBecomes(`connected to 127.0.0.1:${relay.port}`);
  await page.getByText("Connected · Far phone · relay").waitFor({ timeout: 2 * EVENTUALLY_MS });
  assert.deepEqual(problems, []);
  session.ws.close();
  await context.close();
});

test("a device paired as web gets no more than web scopes, whatever its connect frame claims", async () => {
  const { boxKey } = await fetch(`http://${hub.address}/v1/info`).then((r) => r.json());
  const far = await RelayDevice.create(relay.url, hub.box, boxKey, "far tool");
  const paired = await far.pair(await pairingCode(hub.env), "web");
  for (const kind of ["web", "phone", "cli", "channel"]) {
    const s = await far.open(kind);
    assert.equal(s.first.type, "connected", `${kind}: ${JSON.stringify(s.first)}`);
    assert.equal(s.first.via, "relay");
    assert.ok(!s.first.scope.includes("approve-destructive"), `${kind}: ${s.first.scope}`);
    assert.ok(!s.first.scope.includes("admin"), `${kind}: ${s.first.scope}`);
    assert.ok(s.first.scope.every((w) => paired.scope.includes(w)), `${kind}: ${s.first.scope} beyond ${paired.scope}`);
    s.ws.close();
  }
});

test("a relayed client hears that the hub is stopping", async () => {
  const { boxKey } = await fetch(`http://${hub.address}/v1/info`).then((r) => r.json());
  const far = await RelayDevice.create(relay.url, hub.box, boxKey, "far watcher");
  await far.pair(await pairingCode(hub.env));
  const s = await far.open();
  assert.equal(s.first.type, "connected");
  const bye = s.next((f) => f.type === "bye");
  await hub.stop();
  assert.equal((await bye).reason, "the hub is stopping");
});
