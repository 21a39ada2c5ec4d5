// A client of the hub through the relay, written with node:crypto from the byte layouts: the
// relay's client-hello, the sealed channel's handshake checked against the pinned box key, and the
// client protocol in sealed frames. For cases a browser cannot make (claiming another kind, say).
import assert from "node:assert/strict";
import { createECDH, createPublicKey, hkdfSync, randomBytes, verify, webcrypto } from "node:crypto";
import WebSocket from "ws";
import { frameInbox } from "./frame_inbox.mjs";
import { Cipher } from "./sealing.mjs";

const SPKI_P256 = Buffer.from("3059301306072a8648ce3d020106082a8648ce3d030107034200", "hex");

// A sealed channel to the box `boxId` through the relay at `relayUrl` (ws://…), checked against
// `boxKey` (base64url). Resolves once the box's answer verified; `next(match)` gives the next
// server frame that matches, `send(frame)` seals one.
export async function openSealed(relayUrl, boxId, boxKey, { jwt = "" } = {}) {
  const ws = new WebSocket(`${relayUrl}/c/${boxId}`);
  const ecdh = createECDH("prime256v1");
  const point = ecdh.generateKeys();
  const nonce = randomBytes(16);
  const { put, next } = frameInbox();
  let ciphers = null;
  const closed = new Promise((resolve) => ws.on("close", (code) => resolve(code)));
  const opened = new Promise((resolve, reject) => {
    ws.on("open", () => ws.send(JSON.stringify({ type: "client-hello", jwt })));
    ws.on("close", (code) => reject(new Error(`closed (${code}) before the channel was sealed`)));
    ws.on("message", (data, binary) => {
      if (!binary) {
        if (ciphers) return ws.close(4003, "the relay sent text inside the sealed channel");
        if (JSON.parse(String(data)).type === "ready") ws.send(Buffer.concat([Buffer.from([1]), point, nonce]));
        return;
      }
      const bytes = Buffer.from(data);
      if (!ciphers) {
        assert.equal(bytes.length, 146);
        assert.equal(bytes[0], 2);
        const boxPoint = bytes.subarray(1, 66);
        const boxNonce = bytes.subarray(66, 82);
        const transcript = Buffer.concat([Buffer.from(`qm-e2e/1 hs\n${boxId}\n`), point, nonce, boxPoint, boxNonce]);
        const pinned = createPublicKey({ key: Buffer.concat([SPKI_P256, Buffer.from(boxKey, "base64url")]), format: "der", type: "spki" });
        assert.ok(verify("sha256", transcript, { key: pinned, dsaEncoding: "ieee-p1363" }, bytes.subarray(82)), "the answer's signature");
        const shared = ecdh.computeSecret(boxPoint);
        const keys = Buffer.from(hkdfSync("sha256", shared, Buffer.concat([nonce, boxNonce]), Buffer.from("qm-e2e/1 keys"), 64));
        ciphers = { seal: new Cipher(keys.subarray(0, 32), 1), open: new Cipher(keys.subarray(32), 2) };
        return resolve();
      }
      const plain = ciphers.open.open(bytes);
      if (plain[0] !== 0x54) return;
      put(JSON.parse(plain.subarray(1).toString("utf8")));
    });
  });
  await opened;
  const send = (frame) => ws.send(ciphers.seal.seal(Buffer.concat([Buffer.from("T"), Buffer.from(JSON.stringify(frame))])));
  return { ws, next, send, closed };
}

// A device that pairs and signs in through the relay; `kind` is what its frames claim to be.
export class RelayDevice {
  static async create(relayUrl, boxId, boxKey, name) {
    const d = new RelayDevice();
    Object.assign(d, { relayUrl, boxId, boxKey, name });
    d.keys = await webcrypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
    d.publicKey = Buffer.from(await webcrypto.subtle.exportKey("raw", d.keys.publicKey)).toString("base64url");
    return d;
  }

  async pair(code, kind = "web") {
    const ch = await openSealed(this.relayUrl, this.boxId, this.boxKey);
    await ch.next((f) => f.type === "hello");
    ch.send({ type: "pair", code, name: this.name, kind, publicKey: this.publicKey });
    const answer = await ch.next((f) => f.type === "paired" || f.type === "error");
    assert.equal(answer.type, "paired", JSON.stringify(answer));
    this.id = answer.device;
    ch.ws.close();
    return answer;
  }

  // A signed session whose connect frame claims `kind`; the first frame after the connect.
  async open(kind = "web") {
    const ch = await openSealed(this.relayUrl, this.boxId, this.boxKey);
    const hello = await ch.next((f) => f.type === "hello");
    const text = `qm-hub/1 connect\n${hello.server.boxId}\n${hello.nonce}\n${this.id}`;
    const signature = await webcrypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, this.keys.privateKey, new TextEncoder().encode(text));
    ch.send({
      type: "connect",
      protocol: 1,
      client: { name: "e2e", version: "1", kind },
      device: this.id,
      signature: Buffer.from(signature).toString("base64url"),
    });
    const first = await ch.next((f) => f.type !== "event");
    let calls = 0;
    const call = (op, args = {}) => {
      const id = `r${++calls}`;
      ch.send({ type: "call", id, op, args });
      return ch.next((f) => f.type === "result" && f.id === id);
    };
    return { ...ch, first, call };
  }
}
