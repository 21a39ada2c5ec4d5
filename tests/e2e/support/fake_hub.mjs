// A small stand-in hub for the web client's browser tests: serves the built page under the hub's
// page policy, answers /v1/info and /v1/pair, and speaks the client frames over /v1/ws (hello
// with a nonce, a signature-checked connect, calls, pings, byes). An optional account issuer on a
// second port answers the PKCE sign-in.
import { createServer } from "node:http";
import { once } from "node:events";
import { hkdfSync, randomBytes, webcrypto } from "node:crypto";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { WebSocketServer } from "ws";
import { pagePolicy, servePageFile } from "./page_files.mjs";
import { base32, Cipher } from "./sealing.mjs";

const subtle = webcrypto.subtle;
export async function makeBoxKey() {
  const pair = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const raw = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
  const digest = new Uint8Array(await subtle.digest("SHA-256", raw));
  return { boxKey: Buffer.from(raw).toString("base64url"), boxId: base32(digest.slice(0, 10)), privateKey: pair.privateKey };
}

// The box's answer to a client hello and the two ciphers of the channel.
async function acceptHello(box, hello) {
  if (hello.length !== 82 || hello[0] !== 1) throw new Error("not a handshake");
  const eph = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  const boxPoint = Buffer.from(await subtle.exportKey("raw", eph.publicKey));
  const boxNonce = randomBytes(16);
  const clientPoint = hello.subarray(1, 66);
  const clientNonce = hello.subarray(66, 82);
  const transcript = Buffer.concat([Buffer.from(`qm-e2e/1 hs\n${box.boxId}\n`), clientPoint, clientNonce, boxPoint, boxNonce]);
  // An impostor in the middle signs with a key of its own.
  const signer = box.impostorKey ?? box.privateKey;
  const sig = Buffer.from(await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, signer, transcript));
  const peer = await subtle.importKey("raw", clientPoint, { name: "ECDH", namedCurve: "P-256" }, false, []);
  const shared = Buffer.from(await subtle.deriveBits({ name: "ECDH", public: peer }, eph.privateKey, 256));
  const keys = Buffer.from(hkdfSync("sha256", shared, Buffer.concat([clientNonce, boxNonce]), Buffer.from("qm-e2e/1 keys"), 64));
  return {
    answer: Buffer.concat([Buffer.from([2]), boxPoint, boxNonce, sig]),
    open: new Cipher(keys.subarray(0, 32), 1),
    seal: new Cipher(keys.subarray(32), 2),
  };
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

export async function startFakeHub({ dist, accountRequired = false, box, relay = false } = {}) {
  if (!dist || !existsSync(join(dist, "index.html")))
    throw new Error(`QM_WEB_DIST must name the web client's build (index.html missing in ${dist})`);
  const identity = box ?? (await makeBoxKey());
  const hub = {
    boxId: identity.boxId,
    boxKey: identity.boxKey,
    privateKey: identity.privateKey,
    codes: new Set(),
    wrongCodes: 0,
    lockAfter: 5,
    unreachable: false,
    devices: new Map(),
    sessions: new Set(),
    seen: { pairs: [], connects: [], calls: [], authorize: [], relayHellos: [] },
    issuer: null,
    origin: () => `http://127.0.0.1:${hub.port}`,
  };
  if (accountRequired) hub.issuer = await startIssuer(hub);

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://hub");
    const headers = { "Content-Security-Policy": pagePolicy(hub.issuer?.url), Connection: "close" };
    const json = (status, body, extra = {}) =>
      res
        .writeHead(status, { ...headers, "Content-Type": "application/json", "Cache-Control": "no-store", ...extra })
        .end(JSON.stringify(body));
    // Served by the relay, the page finds no hub at its own address, only the relay's settings.
    if (relay && url.pathname === "/v1/info") return res.writeHead(404, headers).end("not found");
    if (relay && url.pathname === "/relay.json") return json(200, { clientId: "quellmark" });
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
    servePageFile(dist, url, res, headers);
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const path = new URL(req.url, "http://hub").pathname;
    if (!relay && path === "/v1/ws") return wss.handleUpgrade(req, socket, head, (ws) => direct(ws));
    if (relay && path === `/c/${hub.boxId}`) return wss.handleUpgrade(req, socket, head, (ws) => relayed(ws));
    socket.destroy();
  });

  function direct(ws) {
    const onText = session({ send: (text) => ws.send(text), close: () => ws.close(1000, "bye"), ws }, "loopback");
    ws.on("message", (data, binary) => (binary ? ws.close() : onText(String(data))));
  }

  // The relay's client side and the box behind it in one: client-hello, ready, the handshake,
  // then the client protocol in sealed frames.
  function relayed(ws) {
    let stage = "hello";
    let channel = null;
    let onText = null;
    let chain = Promise.resolve();
    ws.on("message", (data, binary) => {
      chain = chain.then(async () => {
        if (stage === "hello") {
          const msg = JSON.parse(String(data));
          hub.seen.relayHellos.push(msg);
          if (msg.type !== "client-hello") return ws.close(4003, "expected client-hello");
          stage = "handshake";
          return ws.send(JSON.stringify({ type: "ready" }));
        }
        if (!binary) return ws.close(4003, "text after hello");
        if (stage === "handshake") {
          channel = await acceptHello(hub, Buffer.from(data));
          ws.send(channel.answer);
          stage = "sealed";
          onText = session(
            {
              send: (text) => ws.send(channel.seal.seal(Buffer.concat([Buffer.from("T"), Buffer.from(text)]))),
              close: () => ws.close(4000, "the hub ended the channel"),
              ws,
            },
            "relay",
          );
          return;
        }
        const plain = channel.open.open(Buffer.from(data));
        if (plain[0] === 0x54) onText(plain.subarray(1).toString("utf8"));
      }).catch(() => ws.close(4003, "refused"));
    });
  }

  function session(link, via) {
    const nonce = randomBytes(32).toString("base64url");
    const s = { ws: link.ws, link, device: null };
    hub.sessions.add(s);
    link.ws.on("close", () => hub.sessions.delete(s));
    const send = (frame) => link.send(JSON.stringify(frame));
    const refuse = () => {
      send({ type: "error", error: { code: "unauthorized", message: "could not sign in" } });
      send({ type: "bye", reason: "unauthorized" });
      link.close();
    };
    const pairOnce = (frame) => {
      hub.seen.pairs.push(frame);
      if (!hub.codes.has(frame.code)) send({ type: "error", error: { code: "forbidden", message: "could not pair" } });
      else {
        hub.codes.delete(frame.code);
        const id = "d_" + randomBytes(6).toString("hex");
        const key = Buffer.from(String(frame.publicKey ?? ""), "base64url");
        const scope = ["read", "chat", "approve"];
        hub.devices.set(id, { id, name: frame.name, publicKey: key, revoked: false, scope });
        send({ type: "paired", device: id, boxId: hub.boxId, boxKey: hub.boxKey, scope });
      }
      send({ type: "bye", reason: "paired" });
      link.close();
    };
    send({
      type: "hello",
      protocol: 1,
      nonce,
      server: { name: "qm-hub", version: "0.1.0", boxId: hub.boxId },
      epoch: "epoch-1",
      account: accountRequired ? { mode: "required", issuer: hub.issuer.url } : { mode: "off" },
    });
    return async (text) => {
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        send({ type: "bye", reason: "expected connect" });
        return link.close();
      }
      if (!s.device) {
        if (frame.type === "pair") return pairOnce(frame);
        if (frame.type !== "connect") {
          send({ type: "bye", reason: "expected connect" });
          return link.close();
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
          via,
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
    };
  }

  hub.port = await listen(server);
  hub.url = hub.origin();
  hub.addCode = (code) => hub.codes.add(code);
  // What device.revoke does: the row is marked and its sessions get their farewell.
  hub.revoke = (id) => {
    hub.devices.get(id).revoked = true;
    for (const s of hub.sessions)
      if (s.device === id) {
        s.link.send(JSON.stringify({ type: "bye", reason: "revoked" }));
        s.link.close();
      }
  };
  // A connection lost without a farewell.
  hub.dropAll = () => {
    for (const s of hub.sessions) s.ws.terminate();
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
