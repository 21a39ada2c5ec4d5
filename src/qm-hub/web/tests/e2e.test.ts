// The client's half of the sealed relay channel against a box written here from the byte
// layouts, with Node's own HKDF and AES-GCM.
import { createCipheriv, createDecipheriv, hkdfSync } from "node:crypto";
import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { deriveKeys, FrameCipher, startHandshake, transcript } from "../src/e2e";
import { makeBox } from "./keys";

const enc = (s: string) => Buffer.from(s, "utf8");

function be64(n: number): Buffer {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
}

class BoxCipher {
  counter = 0;
  constructor(
    readonly key: Buffer,
    readonly direction: number,
  ) {}
  nonce(n: number) {
    return Buffer.concat([Buffer.from([this.direction, 0, 0, 0]), be64(n)]);
  }
  aad(n: number) {
    return Buffer.concat([enc("qm-e2e/1 frame"), Buffer.from([this.direction]), be64(n)]);
  }
  seal(plain: Buffer, n = this.counter++): Buffer {
    const c = createCipheriv("aes-256-gcm", this.key, this.nonce(n));
    c.setAAD(this.aad(n));
    const body = Buffer.concat([c.update(plain), c.final()]);
    return Buffer.concat([Buffer.from([3]), be64(n), body, c.getAuthTag()]);
  }
  open(frame: Uint8Array): Buffer {
    const f = Buffer.from(frame);
    expect(f[0]).toBe(3);
    const n = Number(f.readBigUInt64BE(1));
    expect(n).toBe(this.counter);
    const d = createDecipheriv("aes-256-gcm", this.key, this.nonce(n));
    d.setAAD(this.aad(n));
    d.setAuthTag(f.subarray(f.length - 16));
    const plain = Buffer.concat([d.update(f.subarray(9, f.length - 16)), d.final()]);
    this.counter++;
    return plain;
  }
}

// The box's answer to a hello, and its two ciphers.
async function boxAnswer(
  box: Awaited<ReturnType<typeof makeBox>>,
  hello: Uint8Array,
  tweak: { signer?: CryptoKey; boxPoint?: Uint8Array } = {},
) {
  expect(hello.length).toBe(82);
  expect(hello[0]).toBe(1);
  const eph = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  const boxPoint = tweak.boxPoint ?? new Uint8Array(await crypto.subtle.exportKey("raw", eph.publicKey));
  const boxNonce = crypto.getRandomValues(new Uint8Array(16));
  const transcript = Buffer.concat([
    enc(`qm-e2e/1 hs\n${box.boxId}\n`),
    hello.subarray(1, 66),
    hello.subarray(66, 82),
    boxPoint,
    boxNonce,
  ]);
  const sig = new Uint8Array(
    await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, tweak.signer ?? box.privateKey, transcript),
  );
  const peer = await crypto.subtle.importKey("raw", hello.slice(1, 66), { name: "ECDH", namedCurve: "P-256" }, false, []);
  const shared = Buffer.from(await crypto.subtle.deriveBits({ name: "ECDH", public: peer }, eph.privateKey, 256));
  const keys = Buffer.from(
    hkdfSync("sha256", shared, Buffer.concat([hello.subarray(66, 82), boxNonce]), enc("qm-e2e/1 keys"), 64),
  );
  return {
    answer: Buffer.concat([Buffer.from([2]), boxPoint, boxNonce, sig]),
    fromClient: new BoxCipher(keys.subarray(0, 32), 1),
    toClient: new BoxCipher(keys.subarray(32), 2),
  };
}

describe("the handshake", () => {
  test("derives the keys the box derives, one per direction", async () => {
    const box = await makeBox();
    const hs = await startHandshake(box.boxId, box.boxKey);
    const b = await boxAnswer(box, hs.hello);
    const c = await hs.finish(b.answer);

    const f0 = await c.seal.seal(enc("T{\"type\":\"connect\"}"));
    expect(b.fromClient.open(f0).toString()).toBe('T{"type":"connect"}');
    // A text of no characters is the single byte T: 26 bytes on the wire.
    const empty = await c.seal.seal(enc("T"));
    expect(empty.length).toBe(26);
    expect(b.fromClient.open(empty).toString()).toBe("T");

    expect(Buffer.from(await c.open.open(b.toClient.seal(enc("Thello")))).toString()).toBe("Thello");
    expect(Buffer.from(await c.open.open(b.toClient.seal(enc("Tagain")))).toString()).toBe("Tagain");
  });

  test.each([
    ["a short answer", (a: Buffer) => a.subarray(0, 145), "The answer is not a handshake."],
    ["a long answer", (a: Buffer) => Buffer.concat([a, Buffer.from([0])]), "The answer is not a handshake."],
    ["another first byte", (a: Buffer) => Buffer.concat([Buffer.from([3]), a.subarray(1)]), "The answer is not a handshake."],
    [
      "a changed box nonce",
      (a: Buffer) => {
        const b = Buffer.from(a);
        b[70] ^= 1;
        return b;
      },
      "The answer is not signed by the box this link was made for: a relay, or someone else, is in the middle. Nothing was sent.",
    ],
  ])("%s is refused", async (_what, change, message) => {
    const box = await makeBox();
    const hs = await startHandshake(box.boxId, box.boxKey);
    const b = await boxAnswer(box, hs.hello);
    await expect(hs.finish(change(b.answer))).rejects.toThrow(message);
  });

  test("an answer signed by any other key is someone in the middle", async () => {
    const box = await makeBox();
    const other = await makeBox();
    const hs = await startHandshake(box.boxId, box.boxKey);
    const b = await boxAnswer(box, hs.hello, { signer: other.privateKey });
    await expect(hs.finish(b.answer)).rejects.toThrow(/is in the middle/);
  });

  test("a pinned key that does not make the box id is refused before anything else", async () => {
    const box = await makeBox();
    const other = await makeBox();
    const hs = await startHandshake(box.boxId, other.boxKey);
    const b = await boxAnswer(box, hs.hello);
    await expect(hs.finish(b.answer)).rejects.toThrow("The box key does not match the box id.");
  });

  test("a signed box point off the curve is refused", async () => {
    const box = await makeBox();
    const hs = await startHandshake(box.boxId, box.boxKey);
    const offCurve = new Uint8Array(65);
    offCurve[0] = 4;
    offCurve[64] = 7;
    const nonce = crypto.getRandomValues(new Uint8Array(16));
    const transcript = Buffer.concat([
      enc(`qm-e2e/1 hs\n${box.boxId}\n`),
      hs.hello.subarray(1, 66),
      hs.hello.subarray(66, 82),
      offCurve,
      nonce,
    ]);
    const sig = new Uint8Array(await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, box.privateKey, transcript));
    const answer = Buffer.concat([Buffer.from([2]), offCurve, nonce, sig]);
    await expect(hs.finish(answer)).rejects.toThrow("The box's key is not a point on the curve.");
  });
});

describe("sealed frames from the box", () => {
  async function channel() {
    const box = await makeBox();
    const hs = await startHandshake(box.boxId, box.boxKey);
    const b = await boxAnswer(box, hs.hello);
    return { b, c: await hs.finish(b.answer) };
  }

  test("open only in counter order, once each", async () => {
    const { b, c } = await channel();
    const first = b.toClient.seal(enc("Tone"));
    const second = b.toClient.seal(enc("Ttwo"));
    await expect(c.open.open(second)).rejects.toThrow("frame counter 1, expected 0");
    await c.open.open(first);
    await expect(c.open.open(first)).rejects.toThrow("frame counter 0, expected 1");
    await c.open.open(second);
  });

  test("any flipped bit of counter, ciphertext or tag fails", async () => {
    const { b, c } = await channel();
    const frame = b.toClient.seal(enc("Tsome text"));
    for (let i = 1; i < frame.length; i++) {
      const bad = Buffer.from(frame);
      bad[i] ^= 0x10;
      await expect(c.open.open(bad)).rejects.toThrow(/frame counter|frame does not open/);
    }
    await c.open.open(frame);
  });

  test("a frame sealed for the other direction does not open", async () => {
    const { b, c } = await channel();
    const wrongWay = new BoxCipher(b.toClient.key, 1).seal(enc("Tx"));
    await expect(c.open.open(wrongWay)).rejects.toThrow("frame does not open (wrong key, or altered)");
  });

  test("short frames and other types are refused", async () => {
    const { b, c } = await channel();
    const emptyPlain = b.toClient.seal(Buffer.alloc(0));
    expect(emptyPlain.length).toBe(25);
    await expect(c.open.open(emptyPlain)).rejects.toThrow("frame too short");
    const typed = Buffer.from(b.toClient.seal(enc("Tx"), 0));
    typed[0] = 9;
    await expect(c.open.open(typed)).rejects.toThrow("unexpected frame type 9");
  });

  test("seals strictly one after another", async () => {
    const { b, c } = await channel();
    const frames = await Promise.all(Array.from({ length: 20 }, (_, i) => c.seal.seal(enc("T" + i))));
    expect(frames.map((f) => b.fromClient.open(f).toString())).toEqual(Array.from({ length: 20 }, (_, i) => "T" + i));
  });
});

test("a cipher made here opens what it sealed only with the same direction", async () => {
  const raw = crypto.getRandomValues(new Uint8Array(32));
  const key = await crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
  const a = new FrameCipher(key, 1);
  const frame = await a.seal(enc("Tq"));
  expect(new BoxCipher(Buffer.from(raw), 1).open(frame).toString()).toBe("Tq");
});

// The known answers the hub's own tests check too: both sides of the channel agree byte for byte.
describe("the shared known answers", () => {
  const v = JSON.parse(readFileSync(new URL("../../../../tests/vectors/e2e_sealing.json", import.meta.url), "utf8"));
  const hex = (s: string) => new Uint8Array(Buffer.from(s, "hex"));
  const aes = (raw: string) => crypto.subtle.importKey("raw", hex(raw), "AES-GCM", false, ["encrypt", "decrypt"]);

  test("the transcript, its signature and the keys", async () => {
    const t = transcript(v.boxId, hex(v.clientPoint), hex(v.clientNonce), hex(v.boxPoint), hex(v.boxNonce));
    expect(Buffer.from(t).toString("hex")).toBe(v.transcript);
    const pinned = await crypto.subtle.importKey("raw", Buffer.from(v.boxKey, "base64url"), { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
    expect(await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, pinned, hex(v.signature), t)).toBe(true);
    const [toBox] = await deriveKeys(hex(v.shared), hex(v.clientNonce), hex(v.boxNonce));
    const frame = v.frames.find((f: { direction: number }) => f.direction === 1);
    const plain = new Uint8Array(
      await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: Buffer.concat([Buffer.from([1, 0, 0, 0]), Buffer.alloc(8)]), additionalData: hex(frame.aad) },
        toBox,
        hex(frame.frame).slice(9),
      ),
    );
    expect(Buffer.from(plain.slice(1)).toString("hex")).toBe(frame.content);
  });

  test("every frame seals to its bytes and opens to its content", async () => {
    const seal = { 1: new FrameCipher(await aes(v.toBoxKey), 1), 2: new FrameCipher(await aes(v.toClientKey), 2) };
    const open = { 1: new FrameCipher(await aes(v.toBoxKey), 1), 2: new FrameCipher(await aes(v.toClientKey), 2) };
    for (const f of v.frames as { direction: 1 | 2; kind: string; content: string; frame: string }[]) {
      const plain = Buffer.concat([Buffer.from(f.kind), Buffer.from(f.content, "hex")]);
      expect(Buffer.from(await seal[f.direction].seal(plain)).toString("hex")).toBe(f.frame);
      expect(Buffer.from(await open[f.direction].open(hex(f.frame))).toString("hex")).toBe(plain.toString("hex"));
    }
  });
});
