// A real `qm-hub serve` stopping under a connected WebSocket client: the client is told why,
// then the connection closes and the process exits 0.
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import WebSocket from "ws";
import { startHub } from "./support/hub_process.mjs";

// Keeps the caller's environment apart from its XDG tree and hub settings.
const startPrivateHub = (root) => startHub(root, { drop: /^(XDG_|QM_HUB)/, make: ["home"] });

for (const signal of ["SIGTERM", "SIGINT"]) {
  test(`${signal} tells a connected client that the hub is stopping`, async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-hub-stop-"));
    try {
      const hub = await startPrivateHub(root);
      const ws = new WebSocket(`ws://${hub.address}/v1/ws`, { origin: `http://${hub.address}` });
      const frames = [];
      ws.on("message", (data) => frames.push(JSON.parse(data.toString())));
      await once(ws, "open");
      while (!frames.length) await new Promise((r) => setTimeout(r, 10));
      assert.equal(frames[0].type, "hello");

      const exited = once(hub.child, "exit");
      const closed = once(ws, "close");
      hub.child.kill(signal);
      await closed;
      assert.deepEqual(frames.at(-1), { type: "bye", reason: "the hub is stopping" });
      const [code] = await exited;
      assert.equal(code, 0, hub.stderr());
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
}
