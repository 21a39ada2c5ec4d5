import { describe, expect, test } from "vitest";
import {
  base32Encode,
  base64urlDecode,
  base64urlEncode,
  boxIdOf,
  boxKeyMatchesId,
  decodeBoxKey,
  randomId,
} from "../src/encoding";

const bytes = (s: string) => new TextEncoder().encode(s);

describe("base64url", () => {
  test.each([
    ["", ""],
    ["f", "Zg"],
    ["fo", "Zm8"],
    ["foo", "Zm9v"],
    ["foob", "Zm9vYg"],
    ["\u00ff\u00fe", "w7_Dvg"],
  ])("%j encodes as %s and back", (text, enc) => {
    expect(base64urlEncode(bytes(text))).toBe(enc);
    expect(new TextDecoder().decode(base64urlDecode(enc)!)).toBe(text);
  });

  test("matches Node's encoder on random bytes", () => {
    for (let n = 0; n < 70; n++) {
      const b = crypto.getRandomValues(new Uint8Array(n));
      const enc = base64urlEncode(b);
      expect(enc).toBe(Buffer.from(b).toString("base64url"));
      expect([...base64urlDecode(enc)!]).toEqual([...b]);
    }
  });

  test.each(["Zg==", "Zm9v+", "a/bc", "Z", "Zm9vY", "Zm 9"])("refuses %j", (text) => {
    expect(base64urlDecode(text)).toBeNull();
  });
});

test("base32 is lower case without padding", () => {
  expect(base32Encode(bytes("foobar"))).toBe("mzxw6ytboi");
  expect(base32Encode(bytes("f"))).toBe("my");
});

test("the box id is base32 of the first 10 bytes of the key's SHA-256", async () => {
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign"]);
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
  const key = base64urlEncode(raw);
  expect(key).toHaveLength(87);
  expect(decodeBoxKey(key)).not.toBeNull();
  const id = await boxIdOf(raw);
  expect(id).toMatch(/^[a-z2-7]{16}$/);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", raw));
  expect(id).toBe(base32Encode(digest.slice(0, 10)));
  expect(await boxKeyMatchesId(key, id)).toBe(true);
  expect(await boxKeyMatchesId(key, id.replace(/^./, id[0] === "a" ? "b" : "a"))).toBe(false);
  // A point that does not start with 4, or has the wrong length, is no box key.
  expect(decodeBoxKey(base64urlEncode(raw.slice(1)))).toBeNull();
  const compressed = raw.slice();
  compressed[0] = 2;
  expect(decodeBoxKey(base64urlEncode(compressed))).toBeNull();
});

test("random ids are 16 URL-safe characters", () => {
  const ids = new Set(Array.from({ length: 50 }, randomId));
  expect(ids.size).toBe(50);
  for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{16}$/);
});
