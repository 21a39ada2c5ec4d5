// The byte encodings the page shares with the hub: base64url without padding, lower-case base32,
// the box id derived from a box key, and random identifiers.

const B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const B32 = "abcdefghijklmnopqrstuvwxyz234567";

export function base64urlEncode(bytes: Uint8Array): string {
  let out = "";
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += B64URL[n >> 18] + B64URL[(n >> 12) & 63] + B64URL[(n >> 6) & 63] + B64URL[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out += B64URL[n >> 18] + B64URL[(n >> 12) & 63];
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += B64URL[n >> 18] + B64URL[(n >> 12) & 63] + B64URL[(n >> 6) & 63];
  }
  return out;
}

// Strict: only the URL-safe alphabet, no padding, and never a length that no byte string has.
export function base64urlDecode(text: string): Uint8Array<ArrayBuffer> | null {
  if (text.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((text.length * 3) / 4));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (let i = 0; i < text.length; i++) {
    const v = B64URL.indexOf(text[i]);
    if (v < 0) return null;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
    acc &= (1 << bits) - 1;
  }
  return out;
}

export function base32Encode(bytes: Uint8Array): string {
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

export function utf8(text: string): Uint8Array<ArrayBuffer> {
  return new TextEncoder().encode(text) as Uint8Array<ArrayBuffer>;
}

export async function sha256(bytes: BufferSource): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
}

export function isBoxId(text: unknown): text is string {
  return typeof text === "string" && /^[a-z2-7]{16}$/.test(text);
}

// The 65-byte uncompressed P-256 point, or null.
export function decodeBoxKey(text: unknown): Uint8Array<ArrayBuffer> | null {
  if (typeof text !== "string") return null;
  const bytes = base64urlDecode(text);
  return bytes && bytes.length === 65 && bytes[0] === 4 ? bytes : null;
}

export async function boxIdOf(boxKey: BufferSource): Promise<string> {
  return base32Encode((await sha256(boxKey)).slice(0, 10));
}

// Whether a box key (base64url) is the one its box id was derived from.
export async function boxKeyMatchesId(boxKey: string, boxId: string): Promise<boolean> {
  const key = decodeBoxKey(boxKey);
  if (!key || !isBoxId(boxId)) return false;
  return constantTimeEqual(utf8(await boxIdOf(key)), utf8(boxId));
}

export function constantTimeEqual(a: Uint8Array, b: Uint8Array): boolean {
  let diff = a.length ^ b.length;
  for (let i = 0; i < Math.max(a.length, b.length); i++) diff |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return diff === 0;
}

export function randomBytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

// Call ids, ping ids and idempotency keys: 16 characters.
export function randomId(): string {
  return base64urlEncode(randomBytes(12));
}

// n random characters of 0-9 and a-z.
export function base36Suffix(n: number): string {
  let out = "";
  for (const b of randomBytes(n)) out += (b % 36).toString(36);
  return out;
}
