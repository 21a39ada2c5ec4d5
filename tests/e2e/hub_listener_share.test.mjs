// Any local user can open connections to the hub's listener. Upgraded WebSocket connections that
// never sign in, renewed every 2 s, must not keep the owner out: against a real `qm-hub serve`,
// 70 of them are held open by a loop while the owner's device signs in again and again, and every
// sign-in connects. Signed-in sessions are never ended to make room for silent ones.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { Device, pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

const SILENT = 70;
const RENEW_MS = 2000;

let root;
let hub;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-hub-share-e2e-"));
  hub = await startHub(root, { make: ["home", "config", "data", "state", "run"] });
});

after(async () => {
  await hub?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

// A loop that keeps opening silent upgraded connections, one every renewMs / count, each closed by
// this end after renewMs: about `count` held open at any time, all renewed every renewMs.
// Returns counts() and stop(), which ends the loop and closes them all.
function silentFlood(count, renewMs) {
  let opened = 0;
  let upgraded = 0;
  const live = new Set();
  const open = () => {
    const ws = new WebSocket(`ws://${hub.address}/v1/ws`);
    opened += 1;
    live.add(ws);
    ws.on("upgrade", () => (upgraded += 1));
    ws.on("error", () => {});
    ws.on("close", () => live.delete(ws));
    setTimeout(() => {
      live.delete(ws);
      ws.terminate();
    }, renewMs);
  };
  const loop = setInterval(open, Math.max(1, Math.floor(renewMs / count)));
  return {
    counts: () => ({ opened, upgraded, live: live.size }),
    stop() {
      clearInterval(loop);
      for (const ws of live) ws.terminate();
    },
  };
}

test("silent upgraded connections renewed every 2 s do not keep the owner's sign-ins out", async () => {
  const owner = await Device.create(hub, "Owner phone");
  await owner.pair(await pairingCode(hub.env));

  const flood = silentFlood(SILENT, RENEW_MS);
  try {
    // The flood is at work: a round of connections has been upgraded, and renewed.
    const until = Date.now() + EVENTUALLY_MS;
    while (flood.counts().opened < 2 * SILENT || flood.counts().upgraded < SILENT) {
      assert.ok(Date.now() < until, `the flood did not get going: ${JSON.stringify(flood.counts())}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    // Sign-ins one after another, each kept open while the flood goes on: all connect, and those
    // already signed in stay.
    const sessions = [];
    for (let i = 0; i < 10; i++) {
      const s = await owner.open();
      assert.equal(s.first.type, "connected", `sign-in ${i}: ${JSON.stringify(s.first)}`);
      sessions.push(s);
      await new Promise((r) => setTimeout(r, 300));
    }
    for (const [i, s] of sessions.entries()) {
      assert.equal(s.ws.readyState, WebSocket.OPEN, `session ${i} was ended`);
      const list = await s.call("conversation.list");
      assert.equal(list.ok, true, `session ${i}: ${JSON.stringify(list)}`);
    }
    for (const s of sessions) s.ws.close();
    assert.ok(flood.counts().opened > SILENT, JSON.stringify(flood.counts()));
  } finally {
    flood.stop();
  }
});
