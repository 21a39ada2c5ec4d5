// A stand-in for the relay service on 127.0.0.1: the box dials "/box/{id}" and proves its key
// against a challenge; clients open "/c/{id}", say client-hello and reach the box as channels,
// multiplexed as 0x01 + 4-byte channel id + payload. It serves the built page (with /v1/info
// absent and "/relay.json"), logs every byte it forwards, and plays faults on command.
import { createServer } from "node:http";
import { once } from "node:events";
import { randomBytes, webcrypto } from "node:crypto";
import { WebSocketServer } from "ws";
import { pagePolicy, servePageFile } from "./page_files.mjs";
import { boxIdOf } from "./sealing.mjs";

// Faults the next box connection plays:
//   no-challenge  sends {"type":"hello"} instead of a challenge
//   nonce-5       a challenge whose nonce is the number 5
//   no-ready      answers a sound box-hello with {"type":"nope"}
//   close         closes at once
//   silence       after ready, sends nothing and answers no ping
//   sealed-text   sends a text to each client once its channel carries binary from the box
export async function startFakeRelay({ dist } = {}) {
  const relay = {
    mode: "ok",
    boxes: [], // every box connection: { ws, id, ready, pings, texts: [], mode }
    box: null, // the box that was ready last
    ready: new Map(), // box id -> its ready connection
    clients: new Map(), // channel id hex -> { ws | null, inbox: [], waiters: [], closed: null }
    log: [], // every payload forwarded, hex
    hellos: [], // the clients' client-hello frames
    nextClient: 1,
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://relay");
    const headers = { "Content-Security-Policy": pagePolicy(), Connection: "close" };
    if (url.pathname === "/v1/info") return res.writeHead(404, headers).end("not found");
    if (url.pathname === "/relay.json")
      return res
        .writeHead(200, { ...headers, "Content-Type": "application/json", "Cache-Control": "no-store" })
        .end(JSON.stringify({ clientId: "quellmark" }));
    if (req.method !== "GET" || !dist) return res.writeHead(404, headers).end();
    servePageFile(dist, url, res, headers);
  });

  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1048576 });
  server.on("upgrade", (req, socket, head) => {
    const path = new URL(req.url, "http://relay").pathname;
    const box = /^\/box\/([^/]+)$/.exec(path);
    const client = /^\/c\/([^/]+)$/.exec(path);
    if (box) return wss.handleUpgrade(req, socket, head, (ws) => boxConnection(ws, box[1]));
    if (client) return wss.handleUpgrade(req, socket, head, (ws) => clientConnection(ws, client[1]));
    socket.destroy();
  });

  function boxConnection(ws, id) {
    const b = { ws, id, ready: false, pings: 0, texts: [], waiters: [], mode: relay.mode, verified: false };
    relay.boxes.push(b);
    if (b.mode === "close") return ws.close();
    const nonce = randomBytes(16).toString("base64url");
    if (b.mode === "no-challenge") ws.send(JSON.stringify({ type: "hello" }));
    else ws.send(JSON.stringify({ type: "challenge", nonce: b.mode === "nonce-5" ? 5 : nonce }));
    ws.on("message", async (data, binary) => {
      if (!b.ready) {
        if (binary) return;
        const hello = JSON.parse(String(data));
        b.verified = await verifyBox(hello, id, nonce);
        if (!b.verified) return ws.close(4003, "not the box");
        if (b.mode === "no-ready") return ws.send(JSON.stringify({ type: "nope" }));
        b.ready = true;
        // One connection per box: a new one for the same id replaces the old.
        const before = relay.ready.get(id);
        if (before && before !== b) before.ws.terminate();
        relay.ready.set(id, b);
        relay.box = b;
        ws.send(JSON.stringify({ type: "ready" }));
        return;
      }
      if (!binary) {
        const text = String(data);
        if (text === "ping") {
          b.pings++;
          if (b.mode !== "silence") ws.send(JSON.stringify({ type: "pong" }));
          return;
        }
        b.texts.push(text);
        for (const w of b.waiters.splice(0)) w();
        const msg = JSON.parse(text);
        const c = relay.clients.get(String(msg.c));
        if (msg.type === "client-close" && c) closeClient(msg.c, msg.code ?? 1000);
        return;
      }
      const buf = Buffer.from(data);
      if (buf.length < 5 || buf[0] !== 1) return;
      const c = relay.clients.get(buf.subarray(1, 5).toString("hex"));
      if (!c || c.closed !== null) return;
      const payload = buf.subarray(5);
      relay.log.push(payload.toString("hex"));
      if (c.ws) {
        c.ws.send(payload);
        if (b.mode === "sealed-text" && !c.textSent && c.seen++ >= 1) {
          c.textSent = true;
          c.ws.send("surprise");
        }
      } else {
        c.inbox.push({ bin: payload.toString("hex") });
        for (const w of c.waiters.splice(0)) w();
      }
    });
    ws.on("close", () => {
      if (relay.ready.get(id) === b) relay.ready.delete(id);
      if (relay.box === b) relay.box = null;
      for (const [cid, c] of relay.clients) if (c.box === b) closeClient(cid, 4004);
    });
  }

  async function verifyBox(hello, id, nonce) {
    try {
      if (hello.type !== "box-hello") return false;
      const pub = Buffer.from(hello.pub, "base64url");
      const sig = Buffer.from(hello.sig, "base64url");
      if (pub.length !== 65 || sig.length !== 64 || boxIdOf(pub) !== id) return false;
      const key = await webcrypto.subtle.importKey("raw", pub, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
      const text = Buffer.from(`qm-relay/1 box\n${id}\n${nonce}`);
      return await webcrypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, sig, text);
    } catch {
      return false;
    }
  }

  // A channel for a client: a WebSocket of a browser, or (ws null) one driven by commands.
  function openChannel(ws, box) {
    const cid = randomBytes(4).toString("hex");
    const c = { ws, box, inbox: [], waiters: [], closed: null, seen: 0, textSent: false, number: relay.nextClient++ };
    relay.clients.set(cid, c);
    box.ws.send(JSON.stringify({ type: "client-open", c: cid }));
    return cid;
  }

  function closeClient(cid, code) {
    const c = relay.clients.get(cid);
    if (!c || c.closed !== null) return;
    c.closed = code;
    if (c.ws) c.ws.close(code, "");
    for (const w of c.waiters.splice(0)) w();
  }

  function toBox(cid, payload) {
    const c = relay.clients.get(cid);
    if (!c || !c.box || c.closed !== null) return;
    relay.log.push(Buffer.from(payload).toString("hex"));
    c.box.ws.send(Buffer.concat([Buffer.from([1]), Buffer.from(cid, "hex"), Buffer.from(payload)]));
  }

  function clientConnection(ws, id) {
    let cid = null;
    ws.on("message", (data, binary) => {
      if (cid === null) {
        if (binary) return ws.close(4003, "expected client-hello");
        let hello;
        try {
          hello = JSON.parse(String(data));
        } catch {
          return ws.close(4003, "expected client-hello");
        }
        if (hello.type !== "client-hello" || typeof hello.jwt !== "string") return ws.close(4003, "expected client-hello");
        relay.hellos.push(hello);
        const box = relay.ready.get(id);
        if (!box) {
          ws.send(JSON.stringify({ type: "box-offline" }));
          return ws.close(4004, "");
        }
        cid = openChannel(ws, box);
        return ws.send(JSON.stringify({ type: "ready" }));
      }
      if (binary) toBox(cid, data);
    });
    ws.on("close", () => {
      if (cid === null) return;
      const c = relay.clients.get(cid);
      if (c && c.closed === null) {
        c.closed = 1000;
        c.box.ws.send(JSON.stringify({ type: "client-close", c: cid }));
      }
    });
  }

  const waitFor = (list, ready, ms) =>
    new Promise((resolve) => {
      if (ready()) return resolve(true);
      const timer = setTimeout(() => resolve(false), ms);
      list.push(() => {
        clearTimeout(timer);
        resolve(true);
      });
    });

  relay.openClient = () => (relay.box ? openChannel(null, relay.box) : null);
  relay.send = (cid, payload) => {
    // An id the box was told of by hand gets a client record on first use.
    if (!relay.clients.has(cid)) relay.clients.set(cid, { ws: null, box: relay.box, inbox: [], waiters: [], closed: null, seen: 0 });
    toBox(cid, payload);
  };
  relay.closeClient = (cid) => {
    const c = relay.clients.get(cid);
    if (!c || c.closed !== null) return;
    c.closed = 1000;
    c.box?.ws.send(JSON.stringify({ type: "client-close", c: cid }));
  };
  // The next thing the box sent a command-driven client: { bin } or { closed }, or null.
  relay.next = async (cid, ms = 10000) => {
    if (!relay.clients.has(cid)) relay.clients.set(cid, { ws: null, box: relay.box, inbox: [], waiters: [], closed: null, seen: 0 });
    const c = relay.clients.get(cid);
    for (;;) {
      if (c.inbox.length) return c.inbox.shift();
      if (c.closed !== null) return { closed: c.closed };
      if (!(await waitFor(c.waiters, () => c.inbox.length || c.closed !== null, ms))) return null;
    }
  };
  // The next text (not ping) the current box sent.
  relay.nextText = async (ms = 10000) => {
    const b = relay.boxes.at(-1);
    if (!b) return null;
    if (!b.texts.length && !(await waitFor(b.waiters, () => b.texts.length, ms))) return null;
    return b.texts.shift() ?? null;
  };
  // The box's socket is read no more: the ws package would resume it after its own pauses.
  relay.stopReading = () => {
    const socket = relay.box?.ws._socket;
    if (!socket) return;
    socket.pause();
    socket.resume = () => socket;
  };
  // ...and reads it again.
  relay.startReading = () => {
    const socket = relay.box?.ws._socket;
    if (!socket) return;
    delete socket.resume;
    socket.resume();
  };
  relay.logHas = (bytes) => relay.log.some((h) => h.includes(Buffer.from(bytes).toString("hex")));

  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  relay.port = server.address().port;
  relay.url = `ws://127.0.0.1:${relay.port}`;
  relay.page = `http://127.0.0.1:${relay.port}`;
  relay.stop = async () => {
    for (const c of wss.clients) c.terminate();
    wss.close();
    server.closeAllConnections?.();
    server.close();
  };
  return relay;
}
