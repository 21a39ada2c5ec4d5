// The web client in a real browser against a stand-in hub: pairing links, pairing with a code,
// the device key kept in IndexedDB, signing in again after a reload, revocation, the owner's
// account sign-in, and the unreachable screen.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { makeBoxKey, startFakeHub } from "./support/fake_hub.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const DIST = process.env.QM_WEB_DIST;
let browser;
let home;
const hubs = [];

before(async () => {
  home = mkdtempSync(join(tmpdir(), "qm-web-client-"));
  browser = await launchChromium(home);
});
after(async () => {
  await browser?.close();
  for (const hub of hubs) await hub.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function hub(options = {}) {
  const h = await startFakeHub({ dist: DIST, ...options });
  hubs.push(h);
  return h;
}

async function newPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    // Refusals the page expects (403, 429, a socket the hub closes) are logged by the browser itself.
    if (m.type() === "error" && !/^Failed to load resource|WebSocket/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  return { context, page, problems };
}

const T = { timeout: EVENTUALLY_MS };

async function pair(page, code, name = "") {
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  await page.getByLabel("Pairing code").fill(code);
  if (name) await page.getByLabel("Name for this browser").fill(name);
  await page.getByRole("button", { name: "Pair this browser" }).click();
}

function offerLink(h, offer) {
  return `${h.url}/#pair=${Buffer.from(JSON.stringify(offer)).toString("base64url")}`;
}

test("pairs with a typed code, keeps a key that cannot be read out, and signs in again after a reload", async () => {
  const h = await hub();
  h.addCode("YBAX-F6JV");
  const { context, page, problems } = await newPage();
  await page.goto(h.url + "/");
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  assert.equal(await page.getByRole("button", { name: "Pair this browser" }).isDisabled(), true);
  await page.getByText(`Machine ${h.boxId.slice(0, 8)}…`).waitFor(T);
  const nameField = page.getByLabel("Name for this browser");
  assert.equal(await nameField.getAttribute("placeholder"), "Chrome on Linux");

  // Typed in lower case with a space: shown and sent in the dashed upper-case form.
  await page.getByLabel("Pairing code").fill("ybax f6jv");
  assert.equal(await page.getByLabel("Pairing code").inputValue(), "YBAX-F6JV");
  await nameField.fill("Test browser");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText("Connected · Test browser · loopback").waitFor(T);

  assert.equal(h.seen.pairs.length, 1);
  assert.deepEqual(Object.keys(h.seen.pairs[0]), ["code", "name", "kind", "publicKey"]);
  assert.equal(h.seen.pairs[0].code, "YBAX-F6JV");
  assert.equal(h.seen.pairs[0].kind, "web");
  assert.equal(h.seen.connects.length, 1);
  assert.deepEqual(h.seen.connects[0].client, { name: "qm-web", version: "0.1.0", kind: "web" });

  const stored = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("qm-web", 1);
        open.onerror = () => reject(new Error("open failed"));
        open.onsuccess = () => {
          const db = open.result;
          const get = db.transaction("kv").objectStore("kv").get("identity");
          get.onsuccess = async () => {
            const id = get.result;
            db.close();
            let exported = "refused";
            try {
              await crypto.subtle.exportKey("jwk", id.privateKey);
              exported = "exported";
            } catch {}
            resolve({
              v: id.v,
              mode: id.mode,
              deviceId: id.deviceId,
              boxId: id.boxId,
              scope: id.scope,
              name: id.name,
              isKey: id.privateKey instanceof CryptoKey,
              extractable: id.privateKey.extractable,
              usages: id.privateKey.usages,
              exported,
            });
          };
        };
      }),
  );
  assert.deepEqual(stored, {
    v: 1,
    mode: "hub",
    deviceId: [...h.devices.keys()][0],
    boxId: h.boxId,
    scope: ["read", "chat", "approve"],
    name: "Test browser",
    isKey: true,
    extractable: false,
    usages: ["sign"],
    exported: "refused",
  });

  await page.reload();
  await page.getByText("Connected · Test browser · loopback").waitFor(T);
  assert.equal(h.seen.pairs.length, 1, "a reload needs no new code");
  assert.equal(h.seen.connects.length, 2);

  // A connection that drops without a farewell comes back by itself.
  h.dropAll();
  for (const until = Date.now() + EVENTUALLY_MS; h.seen.connects.length < 3 && Date.now() < until; )
    await new Promise((r) => setTimeout(r, 100));
  assert.equal(h.seen.connects.length, 3);
  await page.getByText("Connected · Test browser · loopback").waitFor(T);

  // The page's own routes: the audit screen is loaded on demand once signed in.
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Audit log" }).click();
  await page.getByRole("heading", { name: "Audit log" }).waitFor(T);
  assert.equal(new URL(page.url()).pathname, "/audit");
  await page.goto(h.url + "/c/conv-1");
  await page.getByRole("heading", { name: "Not found" }).waitFor(T);
  await page.goBack();
  await page.getByRole("heading", { name: "Audit log" }).waitFor(T);
  assert.deepEqual(problems, []);
  await context.close();
});

test("wrong codes are refused, then the lockout counts down on the button", async () => {
  const h = await hub();
  h.lockAfter = 1;
  const { context, page, problems } = await newPage();
  await page.goto(h.url + "/");
  await pair(page, "AAAA-BBBB");
  await page.getByText("That code did not work.").waitFor(T);
  await page.getByLabel("Pairing code").fill("CCCCDDDD");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText("Too many tries. The machine will listen again in 2 min.").waitFor(T);
  const button = page.getByRole("button", { name: "Locked for now" });
  await button.waitFor(T);
  assert.equal(await button.isDisabled(), true);
  assert.equal(h.seen.pairs.length, 2);
  assert.deepEqual(problems, []);
  await context.close();
});

test("pairing links: the right one fills the code, another box's and an expired one leave a note", async () => {
  const h = await hub();
  const other = await makeBoxKey();
  const soon = Math.floor(Date.now() / 1000) + 300;
  const { context, page, problems } = await newPage();

  await page.goto(offerLink(h, { v: 1, boxId: h.boxId, boxKey: h.boxKey, code: "qwer-tyu2", exp: soon }));
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  assert.equal(await page.getByLabel("Pairing code").inputValue(), "QWER-TYU2");
  assert.equal(new URL(page.url()).hash, "");

  // A change of the fragment alone would not load the page again.
  await page.goto("about:blank");
  await page.goto(offerLink(h, { v: 1, ...other, code: "QWER-TYU2", exp: soon }));
  await page.getByText("That pairing link is for another machine, so it was ignored.").waitFor(T);
  assert.equal(await page.getByLabel("Pairing code").inputValue(), "");
  assert.equal(new URL(page.url()).hash, "");

  // Thirteen digits are milliseconds: this one ran out a minute ago.
  await page.goto("about:blank");
  await page.goto(offerLink(h, { v: 1, boxId: h.boxId, boxKey: h.boxKey, code: "QWER-TYU2", exp: Date.now() - 60000 }));
  await page.getByText("That pairing link has run out. Ask the machine for a new code.").waitFor(T);
  assert.equal(new URL(page.url()).hash, "");
  assert.deepEqual(problems, []);
  await context.close();
});

test("a pairing link pasted into the page already open fills the code without a reload", async () => {
  const h = await hub();
  const other = await makeBoxKey();
  const soon = Math.floor(Date.now() / 1000) + 300;
  const { context, page, problems } = await newPage();
  await page.goto(h.url + "/");
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  assert.equal(await page.getByLabel("Pairing code").inputValue(), "");
  await page.evaluate(() => (window.stillTheSamePage = true));

  // Only the fragment changes: the browser does not load the page again.
  await page.goto(offerLink(h, { v: 1, ...other, code: "ASDF-GHJ2", exp: soon }));
  await page.getByText("That pairing link is for another machine, so it was ignored.").waitFor(T);
  assert.equal(await page.getByLabel("Pairing code").inputValue(), "");
  await page.goto(offerLink(h, { v: 1, boxId: h.boxId, boxKey: h.boxKey, code: "qwer-tyu2", exp: soon }));
  await page.waitForFunction(() => document.querySelector("input[name=code]")?.value === "QWER-TYU2", null, T);
  assert.equal(new URL(page.url()).hash, "");
  assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a device revoked while signed in shows it; forgetting it goes back to pairing", async () => {
  const h = await hub();
  h.addCode("REVO-KED1");
  const { context, page, problems } = await newPage();
  await page.goto(h.url + "/");
  await pair(page, "REVO-KED1", "Doomed");
  await page.getByText("Connected · Doomed · loopback").waitFor(T);
  h.revoke([...h.devices.keys()][0]);
  await page.getByRole("heading", { name: "This device was revoked" }).waitFor(T);
  await page
    .getByText("The machine no longer accepts this browser. Anything you start again needs a new pairing code.")
    .waitFor(T);
  await page.getByRole("button", { name: "Forget it and pair again" }).click();
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  await page.reload();
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a revoked device that opens the page again is told the machine no longer accepts it", async () => {
  const h = await hub();
  h.addCode("GONE-AWAY");
  const { context, page, problems } = await newPage();
  await page.goto(h.url + "/");
  await pair(page, "GONE-AWAY");
  await page.getByText(/^Connected/).waitFor(T);
  const id = [...h.devices.keys()][0];
  await page.close();
  h.revoke(id);
  const again = await context.newPage();
  again.on("pageerror", (e) => problems.push(String(e)));
  await again.goto(h.url + "/");
  await again.getByRole("heading", { name: "The machine no longer accepts this browser" }).waitFor({ timeout: 30000 });
  assert.ok(h.seen.connects.filter((c) => c.device === id).length >= 3);
  assert.deepEqual(problems, []);
  await context.close();
});

test("with the owner's account required: sign in with the issuer, pair with its token, sign in with it", async () => {
  const h = await hub({ accountRequired: true });
  h.addCode("ACCO-UNT1");
  const { context, page, problems } = await newPage();
  await page.goto(h.url + "/");
  await page.getByRole("heading", { name: "Sign in to your account" }).waitFor(T);
  const host = new URL(h.issuer.url).host;
  await page.getByText(`This machine only talks to its owner. Sign in with ${host}, then pair`).waitFor(T);
  await page.getByRole("button", { name: "Continue to sign-in" }).click();
  await pair(page, "ACCO-UNT1");
  await page.getByText(/^Connected/).waitFor(T);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(h.seen.authorize.length, 1);
  assert.equal(h.seen.authorize[0].redirect_uri, `${h.url}/auth/callback`);
  assert.equal(h.seen.authorize[0].code_challenge_method, "S256");
  assert.equal(h.seen.pairs[0].account, "short-1");
  assert.equal(h.seen.connects[0].account, "short-1");

  // Signing out of the account stops the connection and asks for the sign-in again.
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Sign out of the account" }).click();
  await page.getByRole("heading", { name: "Sign in to your account" }).waitFor(T);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a sign-in callback this page did not start is refused", async () => {
  const h = await hub({ accountRequired: true });
  const { context, page, problems } = await newPage();
  await page.goto(`${h.url}/auth/callback?code=x&state=y`);
  await page.getByText("This sign-in was not started here, or it took too long. Start again.").waitFor(T);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.deepEqual(problems, []);
  await context.close();
});

test("a machine that does not answer shows the unreachable screen until it does", async () => {
  const h = await hub();
  const { context, page } = await newPage();
  h.unreachable = true;
  await page.goto(h.url + "/");
  await page.getByRole("heading", { name: "Can't reach the machine" }).waitFor(T);
  h.unreachable = false;
  await page.getByRole("button", { name: "Try again" }).click();
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  await context.close();
});

test("through the relay: no link, no pairing; a link pairs over the sealed channel and signs in through it", async () => {
  const h = await hub({ relay: true });
  h.addCode("RELA-YED1");
  const { context, page, problems } = await newPage();
  await page.goto(h.url + "/");
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  await page.getByText("Open the pairing link or scan the QR code that the machine shows.", { exact: false }).waitFor(T);
  await page.getByLabel("Pairing code").fill("RELAYED1");
  assert.equal(await page.getByRole("button", { name: "Pair this browser" }).isDisabled(), true);

  await page.goto("about:blank");
  const soon = Math.floor(Date.now() / 1000) + 300;
  await page.goto(offerLink(h, { v: 1, boxId: h.boxId, boxKey: h.boxKey, code: "RELA-YED1", exp: soon }));
  await page.getByRole("heading", { name: "Pair this browser" }).waitFor(T);
  assert.equal(await page.getByLabel("Pairing code").inputValue(), "RELA-YED1");
  await page.getByLabel("Name for this browser").fill("Far away");
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page.getByText("Connected · Far away · relay").waitFor(T);
  assert.equal(h.seen.pairs.length, 1);
  assert.equal(h.seen.pairs[0].kind, "web");
  assert.equal(h.seen.relayHellos[0].type, "client-hello");
  assert.equal(h.seen.relayHellos[0].jwt, "");

  await page.reload();
  await page.getByText("Connected · Far away · relay").waitFor(T);
  assert.equal(h.seen.pairs.length, 1);
  assert.equal(h.seen.connects.length, 2);
  assert.deepEqual(problems, []);
  await context.close();
});

test("through the relay: an answer not signed by the linked box is refused before anything is sent", async () => {
  const h = await hub({ relay: true });
  h.addCode("MIDD-LE11");
  h.impostorKey = (await makeBoxKey()).privateKey;
  const { context, page } = await newPage();
  const soon = Math.floor(Date.now() / 1000) + 300;
  await page.goto(offerLink(h, { v: 1, boxId: h.boxId, boxKey: h.boxKey, code: "MIDD-LE11", exp: soon }));
  await page.getByRole("button", { name: "Pair this browser" }).click();
  await page
    .getByText(
      "The answer is not signed by the box this link was made for: a relay, or someone else, is in the middle. Nothing was sent.",
    )
    .waitFor(T);
  assert.equal(h.seen.pairs.length, 0);
  await context.close();
});
