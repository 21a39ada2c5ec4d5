// A box written in Node (ws + node:crypto, sealing as the stand-in hub of the web tests does) that
// dials the relay, proves its key and seals what it broadcasts to every channel: the yardstick
// of the hub's relayed fan-out, and the peer of qm_hub_relay_server, in a process of its own as
// the hub is. Prints "box ID KEY" and takes the same commands on standard input ("burst FIRST
// COUNT", answered with "done"), sending the same events.
// Usage: node relay_node_box.mjs ws://127.0.0.1:PORT
import { createCipheriv, createECDH, hkdfSync, randomBytes, webcrypto } from "node:crypto";
import { createInterface } from "node:readline";
import WebSocket from "../tests/e2e/node_modules/ws/wrapper.mjs";
import { makeBoxKey } from "../tests/e2e/support/fake_hub.mjs";

const be64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};

async function startNodeBox(relayUrl, box) {
  const ws = new WebSocket(`${relayUrl}/box/${box.boxId}`);
  const channels = new Map(); // id hex -> { seal: {key, counter} } once its hello was answered
  let waitReady;
  const ready = new Promise((r) => (waitReady = r));
  ws.on("message", async (data, binary) => {
    if (!binary) {
      const msg = JSON.parse(String(data));
      if (msg.type === "challenge") {
        const sig = await webcrypto.subtle.sign(
          { name: "ECDSA", hash: "SHA-256" },
          box.privateKey,
          Buffer.from(`qm-relay/1 box\n${box.boxId}\n${msg.nonce}`),
        );
        ws.send(JSON.stringify({ type: "box-hello", pub: box.boxKey, sig: Buffer.from(sig).toString("base64url") }));
      } else if (msg.type === "ready") waitReady();
      else if (msg.type === "client-open") channels.set(msg.c, null);
      else if (msg.type === "client-close") channels.delete(msg.c);
      return;
    }
    const buf = Buffer.from(data);
    const id = buf.subarray(1, 5).toString("hex");
    if (!channels.has(id) || channels.get(id) !== null) return;
    const hello = buf.subarray(5);
    const eph = createECDH("prime256v1");
    const boxPoint = eph.generateKeys();
    const boxNonce = randomBytes(16);
    const clientPoint = hello.subarray(1, 66);
    const clientNonce = hello.subarray(66, 82);
    const transcript = Buffer.concat([Buffer.from(`qm-e2e/1 hs\n${box.boxId}\n`), clientPoint, clientNonce, boxPoint, boxNonce]);
    const sig = Buffer.from(await webcrypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, box.privateKey, transcript));
    const keys = Buffer.from(
      hkdfSync("sha256", eph.computeSecret(clientPoint), Buffer.concat([clientNonce, boxNonce]), Buffer.from("qm-e2e/1 keys"), 64),
    );
    channels.set(id, { key: keys.subarray(32), counter: 0 });
    ws.send(Buffer.concat([Buffer.from([1]), Buffer.from(id, "hex"), Buffer.from([2]), boxPoint, boxNonce, sig]));
  });
  await ready;
  const sealed = (ch, plain) => {
    const n = ch.counter++;
    const iv = Buffer.concat([Buffer.from([2, 0, 0, 0]), be64(n)]);
    const c = createCipheriv("aes-256-gcm", ch.key, iv);
    c.setAAD(Buffer.concat([Buffer.from("qm-e2e/1 frame"), Buffer.from([2]), be64(n)]));
    const body = Buffer.concat([c.update(plain), c.final()]);
    return Buffer.concat([Buffer.from([3]), be64(n), body, c.getAuthTag()]);
  };
  return {
    broadcast(frame) {
      const plain = Buffer.concat([Buffer.from("T"), Buffer.from(JSON.stringify(frame))]);
      for (const [id, ch] of channels)
        if (ch) ws.send(Buffer.concat([Buffer.from([1]), Buffer.from(id, "hex"), sealed(ch, plain)]));
    },
    close: () => ws.close(),
  };
}

// The event the bench's boxes send, numbered `n`: a conversation's record, as conversation.updated
// carries it.
function benchEvent(seq, n) {
  const data = { id: "c_bench000", title: "bench", target: { kind: "claude" }, origin: "web", mode: n % 2 ? "ask" : "watch", state: "idle", created: 1, updated: Date.now(), n };
  return { type: "event", seq, ts: Date.now(), conversation: "c_bench000", kind: "conversation.updated", data };
}

const box = await makeBoxKey();
process.stdout.write(`box ${box.boxId} ${box.boxKey}\n`);
const node = await startNodeBox(process.argv[2], box);
let seq = 0;
for await (const line of createInterface({ input: process.stdin })) {
  const [what, first, count] = line.split(" ");
  if (what === "burst") for (let n = Number(first); n < Number(first) + Number(count); n++) node.broadcast(benchEvent(++seq, n));
  process.stdout.write("done\n");
}
node.close();
