// The served web client in a real browser: the shell, its policy, its service worker, and a
// WebSocket to /v1/ws from the page's own origin.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "./support/chromium.mjs";
import { startNetServer } from "./support/hub_net_server.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

let server;
let browser;
let home;

before(async () => {
  home = mkdtempSync(join(tmpdir(), "qm-web-"));
  server = await startNetServer();
  browser = await launchChromium(home);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function newPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  return { context, page, problems };
}

test("the shell starts under its own page policy and registers its worker", async () => {
  const { context, page, problems } = await newPage();
  const res = await page.goto(`http://127.0.0.1:${server.port}/`);
  assert.equal(res.status(), 200);
  assert.match(res.headers()["content-security-policy"], /^default-src 'self'; script-src 'self';/);
  assert.equal(await page.title(), "Quellmark");
  await page.getByText("Quellmark", { exact: true }).waitFor({ timeout: EVENTUALLY_MS });
  const cached = await page.evaluate(async () => {
    const reg = await navigator.serviceWorker.ready;
    const names = await caches.keys();
    const cache = await caches.open(names.find((n) => n.startsWith("qm-web-")));
    const keys = (await cache.keys()).map((r) => new URL(r.url).pathname).sort();
    return { script: reg.active?.scriptURL ?? "", names, keys };
  });
  assert.match(cached.script, /\/sw\.js$/);
  assert.equal(cached.names.filter((n) => /^qm-web-[0-9a-f]{12}$/.test(n)).length, 1);
  assert.equal(cached.keys.length, 11);
  assert.ok(cached.keys.includes("/") && cached.keys.includes("/manifest.webmanifest"));
  assert.deepEqual(problems, []);
  await context.close();
});

// Loading the parts behind the routes needs a signed-in device: web_client.test.mjs.
test("client routes get the shell, which asks an unpaired browser to pair first", async () => {
  const { context, page, problems } = await newPage();
  for (const path of ["/audit", "/c/conv-1"]) {
    await page.goto(`http://127.0.0.1:${server.port}${path}`);
    await page.getByRole("heading", { name: "Pair this browser" }).waitFor({ timeout: EVENTUALLY_MS });
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test("the page opens /v1/ws from its own origin", async () => {
  const { context, page, problems } = await newPage();
  await page.goto(`http://127.0.0.1:${server.port}/`);
  const got = await page.evaluate(
    (eventuallyMs) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/v1/ws`);
        ws.binaryType = "arraybuffer";
        const seen = [];
        const timer = setTimeout(() => reject(new Error(`no answer within ${eventuallyMs} ms: ` + JSON.stringify(seen))), eventuallyMs);
        ws.onmessage = (e) => {
          seen.push(typeof e.data === "string" ? e.data : [...new Uint8Array(e.data)]);
          if (seen.length === 1) ws.send("from the page");
          if (seen.length === 2) ws.send(new Uint8Array([7, 8, 9]));
          if (seen.length === 3) ws.close();
        };
        ws.onclose = () => {
          clearTimeout(timer);
          resolve(seen);
        };
        ws.onerror = () => reject(new Error("WebSocket error"));
      }),
    EVENTUALLY_MS,
  );
  assert.deepEqual(got, ["via loopback", "from the page", [7, 8, 9]]);
  assert.deepEqual(problems, []);
  await context.close();
});
