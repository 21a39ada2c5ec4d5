// A small stand-in hub for the web client's browser tests: serves the built page under the hub's
// page policy, answers /v1/info and /v1/pair, and speaks the client frames over /v1/ws (hello
// with a nonce, a signature-checked connect, calls, pings, byes). An optional account issuer on a
// second port answers the PKCE sign-in.
import { createServer } from "node:http";
import { once } from "node:events";
import { randomBytes, webcrypto } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { WebSocketServer } from "ws";

const subtle = webcrypto.subtle;
const B32 = "abcdefghijklmnopqrstuvwxyz234567";

function base32(bytes) {
  let out = "";
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += B32[(acc >> bits) & 31];
    }
    acc &= (1 << bits) - 1;
  }
  if (bits > 0) out += B32[(acc << (5 - bits)) & 31];
  return out;
}

export async function makeBoxKey() {
  const pair = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const raw = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
  const digest = new Uint8Array(await subtle.digest("SHA-256", raw));
  return { boxKey: Buffer.from(raw).toString("base64url"), boxId: base32(digest.slice(0, 10)) };
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webmanifest": "application/manifest+json",
};

function policy(issuerOrigin) {
  return (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
    `connect-src 'self'${issuerOrigin ? " " + issuerOrigin : ""}; worker-src 'self' blob:; ` +
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
  );
}

function readBody(req, limit = 16384) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > limit) reject(new Error("too large"));
      else chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

async function listen(server) {
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return server.address().port;
}

// The account issuer: authorize sends the browser straight back with a code; token trades it for
// a long-lived token; api/auth/token gives a short one for that bearer.
async function startIssuer(hub) {
  const codes = new Map();
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://issuer");
    const cors = {
      "Access-Control-Allow-Origin": hub.origin(),
      "Access-Control-Allow-Headers": "Authorization, Content-Type",
      "Access-Control-Allow-Methods": "GET, POST",
    };
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    if (url.pathname === "/native/authorize") {
      hub.seen.authorize.push(Object.fromEntries(url.searchParams));
      const code = randomBytes(8).toString("hex");
      codes.set(code, url.searchParams.get("code_challenge"));
      const back = new URL(url.searchParams.get("redirect_uri"));
      back.searchParams.set("code", code);
      back.searchParams.set("state", url.searchParams.get("state"));
      return res.writeHead(302, { Location: back.toString() }).end();
    }
    if (url.pathname === "/native/token" && req.method === "POST") {
      const body = JSON.parse(await readBody(req));
      const challenge = codes.get(body.code);
      codes.delete(body.code);
      const digest = Buffer.from(await subtle.digest("SHA-256", Buffer.from(body.code_verifier))).toString("base64url");
      if (!challenge || challenge !== digest) return res.writeHead(400, cors).end("{}");
      return res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify({ token: "long-1" }));
    }
    if (url.pathname === "/api/auth/token") {
      if (req.headers.authorization !== "Bearer long-1") return res.writeHead(401, cors).end("{}");
      return res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify({ token: "short-1" }));
    }
    res.writeHead(404, cors).end();
  });
  const port = await listen(server);
  return { server, url: `http://127.0.0.1:${port}` };
}

export async function startFakeHub({ dist, accountRequired = false, box } = {}) {
  if (!dist || !existsSync(join(dist, "index.html")))
    throw new Error(`QM_WEB_DIST must name the web client's build (index.html missing in ${dist})`);
  const identity = box ?? (await makeBoxKey());
  const hub = {
    boxId: identity.boxId,
    boxKey: identity.boxKey,
    codes: new Set(),
    wrongCodes: 0,
    lockAfter: 5,
    unreachable: false,
    devices: new Map(),
    sessions: new Set(),
    seen: { pairs: [], connects: [], calls: [], authorize: [] },
    issuer: null,
    origin: () => `http://127.0.0.1:${hub.port}`,
  };
  if (accountRequired) hub.issuer = await startIssuer(hub);

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://hub");
    const headers = { "Content-Security-Policy": policy(hub.issuer?.url), Connection: "close" };
    const json = (status, body, extra = {}) =>
      res
        .writeHead(status, { ...headers, "Content-Type": "application/json", "Cache-Control": "no-store", ...extra })
        .end(JSON.stringify(body));
    if (url.pathname === "/v1/info" && req.method === "GET") {
      if (hub.unreachable) return req.socket.destroy();
      return json(200, {
        protocol: 1,
        version: "0.1.0",
        box: hub.boxId,
        boxKey: hub.boxKey,
        account: {
          mode: accountRequired ? "required" : "off",
          issuer: hub.issuer?.url ?? "",
          clientId: "quellmark",
        },
        relay: null,
      });
    }
    if (url.pathname === "/v1/pair" && req.method === "POST") {
      let body;
      try {
        body = JSON.parse(await readBody(req));
      } catch {
        return json(400, { error: "bad request" });
      }
      hub.seen.pairs.push(body);
      if (hub.wrongCodes >= hub.lockAfter) return json(429, { error: "locked", retrySecs: 120 }, { "Retry-After": "120" });
      if (!hub.codes.has(body.code)) {
        hub.wrongCodes++;
        return json(403, { error: "refused" });
      }
      if (accountRequired && body.account !== "short-1") return json(403, { error: "refused" });
      const key = Buffer.from(String(body.publicKey ?? ""), "base64url");
      if (key.length !== 65 || key[0] !== 4)
        return json(400, { error: "publicKey must be the 65-byte uncompressed P-256 point" });
      hub.codes.delete(body.code);
      const id = "d_" + randomBytes(6).toString("hex");
      hub.devices.set(id, { id, name: body.name, publicKey: key, revoked: false, scope: ["read", "chat", "approve"] });
      return json(200, { device: id, boxId: hub.boxId, boxKey: hub.boxKey, scope: ["read", "chat", "approve"] });
    }
    if (req.method !== "GET") return res.writeHead(405, headers).end();
    // The page: its files, and the shell for every path whose last segment has no dot.
    const last = url.pathname.split("/").pop();
    const rel = last.includes(".") ? normalize(url.pathname).replace(/^\/+/, "") : "index.html";
    const file = join(dist, rel);
    if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404, headers).end("not found");
    res.writeHead(200, { ...headers, "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    if (new URL(req.url, "http://hub").pathname !== "/v1/ws") return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => session(ws));
  });

  function session(ws) {
    const nonce = randomBytes(32).toString("base64url");
    const s = { ws, device: null };
    hub.sessions.add(s);
    ws.on("close", () => hub.sessions.delete(s));
    const send = (frame) => ws.send(JSON.stringify(frame));
    const refuse = () => {
      send({ type: "error", error: { code: "unauthorized", message: "could not sign in" } });
      send({ type: "bye", reason: "unauthorized" });
      ws.close(1000, "bye");
    };
    send({
      type: "hello",
      protocol: 1,
      nonce,
      server: { name: "qm-hub", version: "0.1.0", boxId: hub.boxId },
      epoch: "epoch-1",
      account: accountRequired ? { mode: "required", issuer: hub.issuer.url } : { mode: "off" },
    });
    ws.on("message", async (data, binary) => {
      if (binary) return ws.close();
      let frame;
      try {
        frame = JSON.parse(String(data));
      } catch {
        send({ type: "bye", reason: "expected connect" });
        return ws.close();
      }
      if (!s.device) {
        if (frame.type !== "connect") {
          send({ type: "bye", reason: "expected connect" });
          return ws.close();
        }
        hub.seen.connects.push(frame);
        const device = hub.devices.get(frame.device);
        if (!device || device.revoked) return refuse();
        if (accountRequired && frame.account !== "short-1") return refuse();
        const key = await subtle.importKey("raw", device.publicKey, { name: "ECDSA", namedCurve: "P-256" }, false, [
          "verify",
        ]);
        const text = Buffer.from(`qm-hub/1 connect\n${hub.boxId}\n${nonce}\n${device.id}`);
        const signature = Buffer.from(String(frame.signature ?? ""), "base64url");
        if (signature.length !== 64 || !(await subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, signature, text)))
          return refuse();
        s.device = device.id;
        return send({
          type: "connected",
          protocol: 1,
          epoch: "epoch-1",
          head: 0,
          resumed: "live",
          scope: device.scope,
          via: "loopback",
          device: device.id,
          deviceName: device.name,
        });
      }
      if (frame.type === "ping") return send({ type: "pong", ...(frame.id ? { id: frame.id } : {}), ts: Date.now() });
      if (frame.type === "call") {
        hub.seen.calls.push(frame);
        return send({ type: "result", id: frame.id, ok: true, result: {} });
      }
      send({ type: "error", error: { code: "bad_request", message: "already connected" } });
    });
  }

  hub.port = await listen(server);
  hub.url = hub.origin();
  hub.addCode = (code) => hub.codes.add(code);
  // What device.revoke does: the row is marked and its sessions get their farewell.
  hub.revoke = (id) => {
    hub.devices.get(id).revoked = true;
    for (const s of hub.sessions)
      if (s.device === id) {
        s.ws.send(JSON.stringify({ type: "bye", reason: "revoked" }));
        s.ws.close(1000, "revoked");
      }
  };
  hub.stop = async () => {
    for (const s of hub.sessions) s.ws.terminate();
    wss.close();
    server.closeAllConnections?.();
    server.close();
    if (hub.issuer) {
      hub.issuer.server.closeAllConnections?.();
      hub.issuer.server.close();
    }
  };
  return hub;
}
