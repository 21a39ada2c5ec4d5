// The served web client in headless Chromium against a real `qm-hub serve`: a code from
// `qm-hub admin pair device` pairs the browser, a reload signs in again with the stored key, the
// printed link pairs a second browser, and a revoked device is told so.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { launchChromium } from "./support/chromium.mjs";
import { HUB_BIN as BIN, startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";
import { storedDeviceId, watchedPage } from "./support/web_page.mjs";

const T = { timeout: EVENTUALLY_MS };
let home;
let env;
let hub;
let url;
let browser;

async function admin(...args) {
  const { stdout } = await promisify(execFile)(BIN, ["admin", ...args], { env, timeout: 20000 });
  return stdout;
}

async function pairingCode() {
  const out = await admin("pair", "device");
  const code = /^code {2}(\S+) {3}\(valid until/m.exec(out)?.[1];
  const link = /^link {2}(\S+)$/m.exec(out)?.[1];
  assert.ok(code && link, `no code and link in: ${out}`);
  return { code, link };
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), "qm-web-real-hub-"));
  // The hub's own environment: a fresh home and XDG tree, nothing of the caller's settings.
  hub = await startHub(home, { flat: true });
  env = hub.env;
  url = `http://${hub.address}`;
  browser = await launchChromium(home);
});

after(async () => {
  await browser?.close();
  await hub?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("pairs with the admin's code, signs in again after a reload, and learns of its revocation", async () => {
  const context = await browser.newContext();
  const { page, problems } = await watchedPage(context);
  await page.goto(url + "/");
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);

  // A wrong code first: the hub refuses it.
  await page.getByLabel("Pairing code").fill("AAAA-AAAA");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText("That code did not work.").waitFor(T);

  const { code } = await pairingCode();
  await page.getByLabel("Pairing code").fill(code.toLowerCase().replace("-", " "));
  await page.getByLabel("Name for this browser").fill("Kitchen browser");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText("Connected · Kitchen browser · loopback").waitFor(T);
  const id = await storedDeviceId(page);
  assert.match(id, /\S/);
  assert.match(await admin("devices"), new RegExp(id));

  await page.reload();
  await page.getByText("Connected · Kitchen browser · loopback").waitFor(T);
  assert.equal(await storedDeviceId(page), id);

  await admin("revoke", id);
  await page.getByRole("heading", { name: "This device was revoked" }).waitFor(T);
  await page
    .getByText("The machine no longer accepts this browser. Anything you start again needs a new pairing code.")
    .waitFor(T);

  // Opened again, the revoked key is refused twice and the page says so.
  await page.reload();
  await page.getByRole("heading", { name: "The machine no longer accepts this browser" }).waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Forget it and pair again" }).click();
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  assert.equal(await storedDeviceId(page), null);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the printed link fills in the code and pairs", async () => {
  const context = await browser.newContext();
  const { page, problems } = await watchedPage(context);
  const { code, link } = await pairingCode();
  await page.goto(link);
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  assert.equal(await page.getByLabel("Pairing code").inputValue(), code);
  assert.equal(new URL(page.url()).hash, "");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText(/^Connected · .* · loopback$/).waitFor(T);
  assert.deepEqual(problems, []);
  await context.close();
});
