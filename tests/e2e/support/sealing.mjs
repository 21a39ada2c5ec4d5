// The byte-level pieces of a sealed relay channel in node:crypto, shared by the stand-ins and the
// clients of the tests: box ids, and one direction of a channel's frames.
import { createCipheriv, createDecipheriv, createHash } from "node:crypto";

const B32 = "abcdefghijklmnopqrstuvwxyz234567";

export function base32(bytes) {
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

// The box id of a 65-byte public point.
export const boxIdOf = (point) => base32(createHash("sha256").update(point).digest().subarray(0, 10));

export function be64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
}

// One direction of a sealed channel: 1 client to box, 2 box to client.
export class Cipher {
  constructor(key, direction) {
    this.key = key;
    this.direction = direction;
    this.counter = 0;
  }
  nonce(n) {
    return Buffer.concat([Buffer.from([this.direction, 0, 0, 0]), be64(n)]);
  }
  aad(n) {
    return Buffer.concat([Buffer.from("qm-e2e/1 frame"), Buffer.from([this.direction]), be64(n)]);
  }
  seal(plain) {
    const n = this.counter++;
    const c = createCipheriv("aes-256-gcm", this.key, this.nonce(n));
    c.setAAD(this.aad(n));
    const body = Buffer.concat([c.update(plain), c.final()]);
    return Buffer.concat([Buffer.from([3]), be64(n), body, c.getAuthTag()]);
  }
  // The plaintext; throws for anything that is not the next frame of this direction.
  open(frame) {
    if (frame.length < 25 || frame[0] !== 3) throw new Error("not a frame");
    const n = Number(frame.readBigUInt64BE(1));
    if (n !== this.counter) throw new Error(`frame counter ${n}, expected ${this.counter}`);
    const d = createDecipheriv("aes-256-gcm", this.key, this.nonce(n));
    d.setAAD(this.aad(n));
    d.setAuthTag(frame.subarray(frame.length - 16));
    const plain = Buffer.concat([d.update(frame.subarray(9, frame.length - 16)), d.final()]);
    this.counter++;
    return plain;
  }
}
