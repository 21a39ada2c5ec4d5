// A hub that requires the owner's account, with the web client in headless Chromium and a fake
// identity service: the browser signs in with PKCE, pairs and connects with an account token the
// hub checks against the service's key set, and signs in again after a reload. Another account
// cannot pair; an approval link comes through the sign-in; with the key set out of reach the
// refusal is audited and the hub warns once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { launchChromium } from "./support/chromium.mjs";
import { startIssuer } from "./support/fake_issuer.mjs";
import { HUB_BIN as BIN, startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const T = { timeout: EVENTUALLY_MS };
const AUDIENCE = "quellmark-e2e";
const NO_KEY = "the signature does not match any key of the identity service";
let root;
let issuer;
let browser;
const hubs = [];

// A hub under its own home whose settings require an account at the fake issuer.
async function accountHub(name, jwksUrl) {
  const home = join(root, name);
  mkdirSync(join(home, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(home, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub]\naccount_mode = "required"\nissuer = "${issuer.url}/"\njwks_url = "${jwksUrl}"\naudience = "${AUDIENCE}"\n`,
    { mode: 0o600 },
  );
  const hub = await startHub(home, { flat: true });
  hubs.push(hub);
  const admin = async (...args) =>
    (await promisify(execFile)(BIN, ["admin", ...args], { env: hub.env, timeout: 20000 })).stdout;
  const code = async () => {
    const out = await admin("pair", "device");
    const m = /^code {2}(\S+) /m.exec(out);
    assert.ok(m, `no code in: ${out}`);
    return m[1];
  };
  return { hub, url: `http://${hub.address}`, admin, code };
}

// A port nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-hub-account-"));
  issuer = await startIssuer({ audience: AUDIENCE });
  browser = await launchChromium(root);
});

after(async () => {
  await browser?.close();
  for (const hub of hubs) await hub.stop();
  await issuer?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

async function signIn(context, url) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(url + "/");
  await page.getByRole("heading", { name: "Sign in to your account" }).waitFor(T);
  await page.getByRole("button", { name: "Continue to sign-in" }).click();
  // Out to the issuer and back to /auth/callback, then on to pairing.
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  return { page, problems };
}

async function pair(page, code, name) {
  await page.getByLabel("Pairing code").fill(code);
  await page.getByLabel("Name for this browser").fill(name);
  await page.getByRole("button", { name: "Pair this browser" }).click();
}

test("the owner signs in, pairs, connects, and a reload signs in again; another account cannot pair", async () => {
  const owner = await accountHub("owner", `${issuer.url}/jwks`);
  issuer.account = "acct-owner";
  const first = await browser.newContext();
  const { page, problems } = await signIn(first, owner.url);
  await pair(page, await owner.code(), "Owner browser");
  await page.getByText("Connected · Owner browser · loopback").waitFor(T);
  await page.reload();
  await page.getByText("Connected · Owner browser · loopback").waitFor(T);
  assert.deepEqual(problems, []);
  assert.ok(issuer.jwksHits >= 1);

  issuer.account = "acct-stranger";
  const second = await browser.newContext();
  const other = await signIn(second, owner.url);
  await pair(other.page, await owner.code(), "Stranger browser");
  await other.page.getByText("That code did not work.").waitFor(T);
  const audit = await owner.admin("audit");
  assert.match(audit, /pair\.failed[\s\S]*another account|another account[\s\S]*pair\.failed/);
  await first.close();
  await second.close();
});

test("an approval link opened before the account sign-in is shown once the page has signed in and paired", async () => {
  const linked = await accountHub("linked", `${issuer.url}/jwks`);
  issuer.account = "acct-owner";
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${linked.url}/#approve=a_fromachat`);
  await page.getByRole("heading", { name: "Sign in to your account" }).waitFor(T);
  assert.equal(new URL(page.url()).hash, "");
  await page.getByRole("button", { name: "Continue to sign-in" }).click();
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  await pair(page, await linked.code(), "Linked browser");
  // The machine never asked it: what matters is that the link came through the sign-in.
  await page.getByRole("dialog").getByRole("heading", { name: "This question is gone" }).waitFor(T);
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("with the key set out of reach the refusal is audited and the hub warns once a minute", async () => {
  const cut = await accountHub("cut", `http://127.0.0.1:${await closedPort()}/jwks`);
  issuer.account = "acct-owner";
  const context = await browser.newContext();
  const { page } = await signIn(context, cut.url);
  for (const name of ["First try", "Second try"]) {
    await pair(page, await cut.code(), name);
    await page.getByText("That code did not work.").waitFor(T);
  }
  const audit = await cut.admin("audit");
  assert.equal(audit.split(NO_KEY).length - 1, 2, audit);
  const warnings = cut.hub.stderr().split("cannot fetch the JWKS").length - 1;
  assert.equal(warnings, 1, cut.hub.stderr());
  await context.close();
});
