// A device of a real `qm-hub serve` as a browser is one: a code from `qm-hub admin pair device`, a
// WebCrypto key, fetch for /v1/pair and the ws package for the signed session. Also the terminal
// application's control socket, scripted, in the hub's runtime directory.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { once } from "node:events";
import net from "node:net";
import path from "node:path";
import WebSocket from "ws";
import { frameInbox } from "./frame_inbox.mjs";
import { HUB_BIN } from "./hub_process.mjs";

function b64url(bytes) {
  return Buffer.from(bytes).toString("base64url");
}

export function admin(env, ...args) {
  return new Promise((resolve, reject) => {
    execFile(HUB_BIN, ["admin", ...args], { env, timeout: 20000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`qm-hub admin ${args.join(" ")}: ${error.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

// One request on the hub's admin socket: a JSON line in, the reply line out.
export function adminRequest(env, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(path.join(env.XDG_RUNTIME_DIR, "quellmark-hub.sock"));
    let buffer = "";
    socket.setEncoding("utf8");
    socket.on("connect", () => socket.write(JSON.stringify(request) + "\n"));
    socket.on("data", (chunk) => (buffer += chunk));
    socket.on("end", () => {
      try {
        resolve(JSON.parse(buffer));
      } catch (e) {
        reject(new Error(`admin reply ${JSON.stringify(buffer)}: ${e.message}`));
      }
    });
    socket.on("error", reject);
  });
}

export async function pairingCode(env) {
  const out = await admin(env, "pair", "device");
  const m = /^code  (\S+)   \(valid until /m.exec(out);
  assert.ok(m, `no code line in: ${out}`);
  return m[1];
}

// The terminal application's control socket: one JSON line in, one JSON line out.
export async function startFakeApp(env, answer) {
  const server = net.createServer((socket) => {
    let buffer = "";
    socket.on("data", (chunk) => {
      buffer += chunk;
      const nl = buffer.indexOf("\n");
      if (nl < 0) return;
      socket.end(JSON.stringify(answer(JSON.parse(buffer.slice(0, nl)))) + "\n");
    });
  });
  server.listen(path.join(env.XDG_RUNTIME_DIR, "quellmark.sock"));
  await once(server, "listening");
  return server;
}

export class Device {
  // `hub` is what startHub returned: its address is where the device pairs and signs in.
  static async create(hub, name) {
    const d = new Device();
    d.hub = hub;
    d.name = name;
    d.keys = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
    d.publicKey = b64url(await crypto.subtle.exportKey("raw", d.keys.publicKey));
    return d;
  }

  async pair(code) {
    const r = await fetch(`http://${this.hub.address}/v1/pair`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ code, name: this.name, kind: "web", publicKey: this.publicKey }),
    });
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    this.id = body.device;
    return body;
  }

  // A session: hello, a signed connect, then the first frame after it.
  async open() {
    const ws = new WebSocket(`ws://${this.hub.address}/v1/ws`);
    const { put, next } = frameInbox();
    ws.on("message", (data) => put(JSON.parse(data.toString())));
    const closed = new Promise((resolve) => ws.on("close", resolve));
    const hello = await next((f) => f.type === "hello");
    const text = `qm-hub/1 connect\n${hello.server.boxId}\n${hello.nonce}\n${this.id}`;
    const signature = await crypto.subtle.sign(
      { name: "ECDSA", hash: "SHA-256" },
      this.keys.privateKey,
      new TextEncoder().encode(text),
    );
    ws.send(
      JSON.stringify({
        type: "connect",
        protocol: 1,
        client: { name: "e2e", version: "1", kind: "web" },
        device: this.id,
        signature: b64url(signature),
      }),
    );
    const first = await next((f) => f.type !== "event");
    let calls = 0;
    const call = async (op, args = {}) => {
      const id = `c${++calls}`;
      ws.send(JSON.stringify({ type: "call", id, op, args }));
      return next((f) => f.type === "result" && f.id === id);
    };
    const ok = async (op, args) => {
      const r = await call(op, args);
      assert.equal(r.ok, true, `${op}: ${JSON.stringify(r.error)}`);
      return r.result;
    };
    return { ws, first, next, call, ok, closed };
  }
}
