// A real `qm-hub serve` stopping under a connected WebSocket client: the client is told why,
// then the connection closes and the process exits 0.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import WebSocket from "ws";

const BIN = process.env.QM_HUB_BIN;

function privateEnv(root) {
  const env = { ...process.env, QM_NO_JOURNAL: "1" };
  for (const k of Object.keys(env)) if (k.startsWith("XDG_") || k.startsWith("QM_HUB")) delete env[k];
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_STATE_HOME: path.join(root, "state"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
  });
  fs.mkdirSync(env.HOME, { recursive: true });
  return env;
}

async function startHub(root) {
  const child = spawn(BIN, ["serve", "--port", "0"], { env: privateEnv(root), stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const address = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /qm-hub listening on (\S+) box /.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`qm-hub ended (${code}): ${err}`)));
  });
  return { child, address, stderr: () => err };
}

for (const signal of ["SIGTERM", "SIGINT"]) {
  test(`${signal} tells a connected client that the hub is stopping`, async () => {
    assert.ok(BIN, "QM_HUB_BIN names the qm-hub program");
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-hub-stop-"));
    try {
      const hub = await startHub(root);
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
