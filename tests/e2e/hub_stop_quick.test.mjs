// SIGINT ends a real `qm-hub serve` with every road on (Telegram, Slack, the relay, the tailnet
// and work orders, each against its stand-in), with N and 4N conversations at work, and after a
// worker whose program ended at once. The times are printed (they grow by a few milliseconds a
// worker: the kernel's end of each sandbox); what is asserted is what a busy machine cannot blur:
// nothing waited out, no task left running at the stop.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakePloverd } from "./support/fake_ploverd.mjs";
import { startFakeRelay } from "./support/fake_relay.mjs";
import { startFakeSlack } from "./support/fake_slack.mjs";
import { startTelegram } from "./support/fake_telegram.mjs";
import { adminRequest, Device, pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const TG_TOKEN = "5550004:stop-bot-token";
const APP = "xapp-stop";
const BOT = "xoxb-stop";
const GATEWAY = "gateway-token-stop";
const N = 6;

const root = mkdtempSync(join(tmpdir(), "qm-hub-stop-quick-"));
let tg;
let slack;
let relay;
let gateway;

before(async () => {
  tg = await startTelegram({ token: TG_TOKEN });
  slack = await startFakeSlack({ appToken: APP, botToken: BOT });
  relay = await startFakeRelay();
  gateway = await startFakePloverd({ token: GATEWAY });
});

after(async () => {
  await tg?.close();
  await slack?.close();
  await relay?.stop();
  await gateway?.close();
  rmSync(root, { recursive: true, force: true });
});

async function until(what, check) {
  const by = Date.now() + EVENTUALLY_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > by) throw new Error(`not within ${EVENTUALLY_MS} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A hub in a home of its own under `name` with every road on and `claude` (a shell script's
// body) as Claude Code; resolves once every road is up.
async function everyRoadOn(name, claudeScript) {
  const home = join(root, name);
  const work = join(home, "work");
  mkdirSync(work, { recursive: true });
  const claude = join(home, "claude");
  writeFileSync(claude, `#!/bin/sh\n${claudeScript}\n`, { mode: 0o755 });
  const status = join(home, "status.json");
  writeFileSync(status, JSON.stringify({ BackendState: "Running", Self: { DNSName: "box.tail0.ts.net." } }));
  const tailscale = join(home, "tailscale");
  writeFileSync(tailscale, `#!/bin/sh\n[ "$1" = status ] && cat '${status}'\nexit 0\n`, { mode: 0o755 });
  mkdirSync(join(home, "config", "quellmark"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(home, "config", "quellmark", "settings.toml"),
    `version = 1\n\n[hub.claude]\nbin = "${claude}"\ncwd = "${work}"\n\n[hub.limits]\nconcurrent_conversations = 32\nmessages_per_minute = 600\n` +
      `\n[hub.tailnet]\nserve = true\n\n[hub.relay]\nenabled = true\nurl = "${relay.url}"\n` +
      `\n[hub.telegram]\nenabled = true\ntoken_ref = "env:QM_E2E_TG"\napi_base = "${tg.base}"\n` +
      `\n[hub.slack]\nenabled = true\napp_token_ref = "env:QM_E2E_APP"\nbot_token_ref = "env:QM_E2E_BOT"\n` +
      `api_base = "http://127.0.0.1:${slack.port}/api/"\n` +
      `\n[hub.ploverd]\nenabled = true\nurl = "ws://127.0.0.1:${gateway.port}/ws"\ntoken_ref = "env:QM_E2E_GATEWAY"\n`,
    { mode: 0o600 },
  );
  const hub = await startHub(home, {
    inherit: false,
    make: ["home", "data", "state", "run"],
    extra: {
      QM_TAILSCALE_BIN: tailscale,
      QM_E2E_TG: TG_TOKEN,
      QM_E2E_APP: APP,
      QM_E2E_BOT: BOT,
      QM_E2E_GATEWAY: GATEWAY,
    },
  });
  await until("every road up", async () => {
    const c = (await adminRequest(hub.env, { cmd: "status" })).data.channels;
    return (
      c.telegram?.startsWith("polling as ") &&
      c.slack === "connected (Socket Mode)" &&
      c.relay?.startsWith("connected to ") &&
      c.tailnet?.startsWith("published at ")
    );
  });
  const owner = await Device.create(hub, "Owner");
  await owner.pair(await pairingCode(hub.env));
  const session = await owner.open();
  assert.equal(session.first.type, "connected", JSON.stringify(session.first));
  return { hub, session, home };
}

// SIGINT, then the time until the process ended (ms), with what it wrote to standard error.
async function interrupt(hub) {
  const exited = once(hub.child, "exit");
  const t0 = performance.now();
  hub.child.kill("SIGINT");
  const [code] = await exited;
  const took = performance.now() - t0;
  assert.equal(code, 0, hub.stderr());
  assert.doesNotMatch(hub.stderr(), /did not end within/);
  assert.doesNotMatch(hub.stderr(), /threads still running/);
  return took;
}

// `count` conversations of each kind at work: Claude Code that reads until it is ended, and work
// orders on the gateway.
async function stopWithConversations(name, count) {
  const { hub, session } = await everyRoadOn(name, "cat > /dev/null");
  try {
    for (let i = 0; i < count; ++i) {
      const c = await session.ok("conversation.new", { title: `busy ${i}` });
      await session.ok("message.send", { conversation: c.id, text: "hello" });
    }
    const orders = Math.max(1, count / 4);
    for (let i = 0; i < orders; ++i) {
      const o = await session.ok("conversation.new", { target: "ploverd", title: `order ${i}` });
      await session.ok("message.send", { conversation: o.id, text: "check the gutters" });
    }
    await until("every worker running", async () => (await adminRequest(hub.env, { cmd: "status" })).data.workers >= count + orders);
    session.ws.close();
    return await interrupt(hub);
  } finally {
    await hub.stop();
  }
}

test("the stop waits out nothing with N or 4N conversations at work", async () => {
  const few = await stopWithConversations("few", N);
  const many = await stopWithConversations("many", 4 * N);
  // Reported, not bounded: the wall time follows the machine's load. What the test holds is in
  // `interrupt`: no worker's end, and no thread, is waited out.
  console.log(`stop with every road on: ${few.toFixed(0)} ms with ${N} conversations, ${many.toFixed(0)} ms with ${4 * N}`);
});

test("a worker whose program ended at once leaves nothing for the stop to wait for", async () => {
  const { hub, session } = await everyRoadOn("failed", "read line\necho 'claude: cannot run here' >&2\nexit 1");
  try {
    const c = await session.ok("conversation.new", { title: "cannot start" });
    await session.ok("message.send", { conversation: c.id, text: "hello" });
    await until("the worker's end", async () => {
      const messages = await session.ok("conversation.history", { id: c.id });
      return messages.some((m) => m.text.startsWith("Claude Code stopped: "));
    });
    await until("no worker left", async () => (await adminRequest(hub.env, { cmd: "status" })).data.workers === 0);
    session.ws.close();
    const took = await interrupt(hub);
    console.log(`stop after a failed worker start: ${took.toFixed(0)} ms`);
  } finally {
    await hub.stop();
  }
});
