// The served web client in headless Chromium against a real `qm-hub serve`: a code from
// `qm-hub admin pair device` pairs the browser, a reload signs in again with the stored key, the
// printed link pairs a second browser, and a revoked device is told so.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.QM_CHROMIUM || "/usr/bin/chromium";
const BIN = process.env.QM_HUB_BIN;
const T = { timeout: 20000 };
let home;
let env;
let hub;
let url;
let browser;

// The hub's own environment: a fresh home and XDG tree, nothing of the caller's settings.
function hubEnv(root) {
  const out = {};
  for (const [k, v] of Object.entries(process.env))
    if (!/^(HOME|XDG_|QM_|KELVANE_)/.test(k)) out[k] = v;
  const run = join(root, "run");
  mkdirSync(run, { mode: 0o700 });
  return {
    ...out,
    HOME: root,
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_STATE_HOME: join(root, "state"),
    XDG_RUNTIME_DIR: run,
    QM_NO_JOURNAL: "1",
  };
}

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
  if (!BIN || !existsSync(BIN)) throw new Error(`QM_HUB_BIN must name the built qm-hub (got ${BIN ?? "nothing"})`);
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium is needed at ${CHROMIUM} (scripts/setup installs it)`);
  home = mkdtempSync(join(tmpdir(), "qm-web-real-hub-"));
  env = hubEnv(home);
  hub = spawn(BIN, ["serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  hub.stderr.on("data", (c) => (err += c));
  url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`qm-hub did not listen within 30 s: ${err}`)), 30000);
    hub.stdout.on("data", (c) => {
      out += c;
      const m = /qm-hub listening on (\S+) box /.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(`http://${m[1]}`);
      }
    });
    hub.on("exit", (code) => reject(new Error(`qm-hub ended early (${code}): ${err}`)));
  });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache") },
  });
});

after(async () => {
  await browser?.close();
  if (hub && hub.exitCode === null) {
    hub.kill("SIGTERM");
    const timer = setTimeout(() => hub.kill("SIGKILL"), 10000);
    await once(hub, "exit");
    clearTimeout(timer);
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

async function newPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !/^Failed to load resource|WebSocket/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  return { page, problems };
}

const storedDeviceId = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("qm-web", 1);
        open.onerror = () => reject(new Error("open failed"));
        open.onsuccess = () => {
          const get = open.result.transaction("kv").objectStore("kv").get("identity");
          get.onsuccess = () => {
            open.result.close();
            resolve(get.result?.deviceId ?? null);
          };
        };
      }),
  );

test("pairs with the admin's code, signs in again after a reload, and learns of its revocation", async () => {
  const context = await browser.newContext();
  const { page, problems } = await newPage(context);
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
  const { page, problems } = await newPage(context);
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
