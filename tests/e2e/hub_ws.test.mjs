// The hub's WebSocket endpoint against an independent client (the ws package).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import WebSocket from "ws";
import { startNetServer } from "./support/hub_net_server.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

let server;
before(async () => {
  server = await startNetServer();
});
after(async () => {
  await server?.stop();
});

// Opens /v1/ws and collects messages; the stand-in session first says how it was reached.
async function open(options = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/v1/ws`, options);
  const inbox = [];
  const waiters = [];
  ws.on("message", (data, isBinary) => {
    const m = { data: isBinary ? data : data.toString(), isBinary };
    const w = waiters.shift();
    if (w) w(m);
    else inbox.push(m);
  });
  await once(ws, "open");
  const next = () =>
    inbox.length
      ? Promise.resolve(inbox.shift())
      : new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no message within ${EVENTUALLY_MS} ms`)), EVENTUALLY_MS);
          waiters.push((m) => {
            clearTimeout(timer);
            resolve(m);
          });
        });
  assert.equal((await next()).data, "via loopback");
  return { ws, next };
}

function closed(ws) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`not closed within ${EVENTUALLY_MS} ms`)), EVENTUALLY_MS);
    ws.on("close", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

test("masked messages, fragments and binary come back", async () => {
  const { ws, next } = await open();
  ws.send("hello");
  assert.deepEqual(await next(), { data: "hello", isBinary: false });
  ws.send("frag", { fin: false });
  ws.send("men", { fin: false });
  ws.send("ted", { fin: true });
  assert.equal((await next()).data, "fragmented");
  ws.send(Buffer.from([0, 1, 2, 255]));
  const bin = await next();
  assert.equal(bin.isBinary, true);
  assert.deepEqual([...bin.data], [0, 1, 2, 255]);
  ws.close(1000);
  await closed(ws);
});

test("a ping is answered with a pong", async () => {
  const { ws } = await open();
  const pong = once(ws, "pong");
  ws.ping("are you there");
  const [payload] = await pong;
  assert.equal(payload.toString(), "are you there");
  ws.close();
  await closed(ws);
});

test("1,048,576 bytes are delivered, one more closes the connection", async () => {
  const { ws, next } = await open();
  const exact = "a".repeat(1048576);
  ws.send(exact);
  const echo = await next();
  assert.equal(echo.data.length, 1048576);
  ws.send("b".repeat(1048577));
  // The hub answers "message too big" and reads out the rest before closing, so the client
  // reads the close frame rather than a reset.
  assert.equal(await closed(ws), 1009);
});

test("a message far over the limit still closes with 1009, every time", async () => {
  for (let round = 0; round < 5; round++) {
    const { ws } = await open();
    ws.send("c".repeat(4 * 1048576));
    assert.equal(await closed(ws), 1009, `round ${round}`);
  }
});

test("a close from the client is answered", async () => {
  const { ws } = await open();
  ws.close(1000, "done");
  const code = await closed(ws);
  assert.ok(code === 1000 || code === 1005, `close code ${code}`);
});

test("an upgrade from another origin is refused", async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/v1/ws`, { origin: "http://evil.example" });
  ws.on("error", () => {});
  const [, res] = await once(ws, "unexpected-response");
  assert.equal(res.statusCode, 403);
  ws.terminate();
});
