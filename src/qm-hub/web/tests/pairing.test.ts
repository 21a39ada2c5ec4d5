import { beforeEach, describe, expect, test } from "vitest";
import { IDBFactory } from "fake-indexeddb";
import { AccountError } from "../src/account";
import { base64urlDecode } from "../src/encoding";
import {
  checkOffer,
  CODE_HINT,
  defaultDeviceName,
  formatCodeInput,
  formatWait,
  lockedText,
  normaliseCode,
  NOTE_EXPIRED,
  NOTE_OTHER_BOX,
  offerExpiryMs,
  PairFailure,
  pairThisBrowser,
  readOfferFragment,
} from "../src/pairing";
import { makeBox, offerFragment } from "./keys";

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});

describe("the typed code", () => {
  test.each([
    ["ybax f6jv", "YBAX-F6JV"],
    ["YBAX-F6JV", "YBAX-F6JV"],
    [" y-b-a-x-f-6-j-v ", "YBAX-F6JV"],
    ["ybaxf6jvq", null],
    ["ybax-f6j", null],
    ["ybax-f6j!", null],
  ])("%j → %j", (typed, code) => expect(normaliseCode(typed)).toBe(code));

  test("is shown dashed as it is typed, at most eight characters", () => {
    expect(formatCodeInput("ybax")).toBe("YBAX");
    expect(formatCodeInput("ybaxf")).toBe("YBAX-F");
    expect(formatCodeInput("ybax-f6jv-extra")).toBe("YBAX-F6JV");
  });

  test("nine letters are refused before anything is sent", async () => {
    let fetched = false;
    const fetcher = (async () => {
      fetched = true;
      return new Response("{}");
    }) as typeof fetch;
    const hub = { box: "x", boxKey: "y", accountRequired: false, issuer: null };
    await expect(
      pairThisBrowser({ typedCode: "ybaxf6jvq", typedName: "", userAgent: "", hub }, fetcher),
    ).rejects.toThrow(CODE_HINT);
    expect(fetched).toBe(false);
  });
});

describe("pairing links", () => {
  test("a valid offer is read; its code is normalised", async () => {
    const box = await makeBox();
    const got = readOfferFragment(offerFragment({ v: 1, ...box, code: "ybaxf6jv", exp: 1893456000, urls: [] }));
    expect(got.present).toBe(true);
    expect(got.offer).toMatchObject({ boxId: box.boxId, code: "YBAX-F6JV", exp: 1893456000 });
  });

  test.each([
    ["another version", { v: 2 }],
    ["a short box id", { boxId: "abc" }],
    ["an upper-case box id", { boxId: "ABCDEFGHIJKLMNOP" }],
    ["a box key that is no point", { boxKey: "AAAA" }],
    ["a bad code", { code: "ABC" }],
    ["an exp that is text", { exp: "1893456000" }],
  ])("an offer with %s is refused", async (_what, change) => {
    const box = await makeBox();
    const offer = { v: 1, ...box, code: "YBAX-F6JV", exp: 1893456000, ...change };
    expect(readOfferFragment(offerFragment(offer))).toEqual({ present: true, offer: null });
  });

  test("a parameter over 4096 characters, or that is no base64url JSON, is refused; none is absent", () => {
    expect(readOfferFragment("#pair=" + "A".repeat(4097))).toEqual({ present: true, offer: null });
    expect(readOfferFragment("#pair=%%%")).toEqual({ present: true, offer: null });
    expect(readOfferFragment("#pair=bm90IGpzb24")).toEqual({ present: true, offer: null });
    expect(readOfferFragment("#other=1")).toEqual({ present: false, offer: null });
    expect(readOfferFragment("")).toEqual({ present: false, offer: null });
  });

  test("ten digits are seconds, thirteen are milliseconds", () => {
    expect(offerExpiryMs(1893456000)).toBe(1893456000000);
    expect(offerExpiryMs(1893456000123)).toBe(1893456000123);
  });

  test("start-up drops expired offers, offers whose key does not make their id, and another box's", async () => {
    const box = await makeBox();
    const other = await makeBox();
    const now = 1800000000000;
    const offer = { v: 1 as const, ...box, code: "YBAX-F6JV", exp: now / 1000 + 60 };
    expect(await checkOffer(offer, "hub", box.boxId, now)).toEqual({ offer, note: null });
    expect(await checkOffer({ ...offer, exp: now - 1 }, "hub", box.boxId, now)).toEqual({
      offer: null,
      note: NOTE_EXPIRED,
    });
    expect(await checkOffer({ ...offer, exp: now / 1000 - 1 }, "hub", box.boxId, now)).toEqual({
      offer: null,
      note: NOTE_EXPIRED,
    });
    expect(await checkOffer({ ...offer, boxKey: other.boxKey }, "hub", box.boxId, now)).toEqual({
      offer: null,
      note: null,
    });
    expect(await checkOffer(offer, "hub", other.boxId, now)).toEqual({ offer: null, note: NOTE_OTHER_BOX });
    expect(await checkOffer(offer, "relay", null, now)).toEqual({ offer, note: null });
  });
});

test.each([
  ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36", "Chrome on Linux"],
  ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", "Edge on Windows"],
  ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on macOS"],
  ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Version/17.1 Mobile/15E148 Safari/604.1", "Safari on iOS"],
  ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36", "Chrome on Android"],
  ["curl/8.0", "Browser"],
])("the default name for %s is %s", (ua, name) => expect(defaultDeviceName(ua)).toBe(name));

test.each([
  [0.2, "1 s"],
  [42, "42 s"],
  [89.4, "89 s"],
  [90, "2 min"],
  [3599, "60 min"],
  [5399, "90 min"],
  [5400, "1 h 30 min"],
  [7260, "2 h 1 min"],
])("a lockout of %s s reads %s", (secs, text) => expect(formatWait(secs)).toBe(text));

test("the lockout sentence with and without seconds", () => {
  expect(lockedText(300)).toBe("Too many tries. The machine will listen again in 5 min.");
  expect(lockedText(null)).toBe("Too many tries. Wait a while and ask for a new code.");
});

describe("POST /v1/pair", () => {
  type Seen = { url: string; body: Record<string, unknown> };
  function hubAnswering(status: number, body: unknown, headers: Record<string, string> = {}) {
    const seen: Seen[] = [];
    const fetcher = (async (url: string, init: RequestInit) => {
      seen.push({ url, body: JSON.parse(String(init.body)) });
      return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });
    }) as unknown as typeof fetch;
    return { seen, fetcher };
  }
  const pairWith = async (fetcher: typeof fetch, hub: { box: string; boxKey: string }, typedName = "") =>
    pairThisBrowser(
      {
        typedCode: "ybax f6jv",
        typedName,
        userAgent: "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0",
        hub: { ...hub, accountRequired: false, issuer: null },
        now: () => 42,
      },
      fetcher,
    );

  test("sends the code, name, kind and raw public key, and keeps what the hub answered", async () => {
    const box = await makeBox();
    const { seen, fetcher } = hubAnswering(200, { device: "d_9", boxId: box.boxId, boxKey: box.boxKey, scope: ["read"] });
    const id = await pairWith(fetcher, { box: box.boxId, boxKey: box.boxKey }, "  Kitchen laptop ");
    expect(seen[0].url).toBe("/v1/pair");
    expect(Object.keys(seen[0].body)).toEqual(["code", "name", "kind", "publicKey"]);
    expect(seen[0].body).toMatchObject({ code: "YBAX-F6JV", name: "Kitchen laptop", kind: "web" });
    const raw = base64urlDecode(String(seen[0].body.publicKey))!;
    expect(raw.length).toBe(65);
    expect(raw[0]).toBe(4);
    expect(id).toMatchObject({ v: 1, mode: "hub", deviceId: "d_9", boxId: box.boxId, scope: ["read"], pairedAt: 42 });
    expect(id.publicKey).toBe(seen[0].body.publicKey);
    expect(id.privateKey.extractable).toBe(false);
  });

  test("without a typed name the browser's default name is sent", async () => {
    const box = await makeBox();
    const { seen, fetcher } = hubAnswering(200, { device: "d", boxId: box.boxId, boxKey: box.boxKey, scope: [] });
    await pairWith(fetcher, { box: box.boxId, boxKey: box.boxKey });
    expect(seen[0].body.name).toBe("Chrome on Linux");
  });

  test.each([
    [403, { error: "refused" }, {}, "refused", "That code did not work.", null],
    [429, { error: "locked", retrySecs: 120 }, { "Retry-After": "120" }, "locked", "Too many tries.", 120],
    [429, { error: "locked" }, { "Retry-After": "30" }, "locked", "Too many tries.", 30],
    [429, {}, {}, "locked", "Too many tries.", null],
    [400, { error: "bad request" }, {}, "bad", "The machine did not accept this request.", null],
    [500, { error: "internal" }, {}, "network", "The machine could not pair right now.", null],
    [200, { device: "d" }, {}, "bad", "The machine answered in a way this page does not understand.", null],
  ])("status %i %j gives %s", async (status, body, headers, kind, message, secs) => {
    const box = await makeBox();
    const { fetcher } = hubAnswering(status, body, headers);
    const err = await pairWith(fetcher, { box: box.boxId, boxKey: box.boxKey }).catch((e) => e);
    expect(err).toBeInstanceOf(PairFailure);
    expect(err).toMatchObject({ kind, message, retrySecs: secs });
  });

  test("no answer at all", async () => {
    const fetcher = (async () => {
      throw new TypeError("Failed to fetch");
    }) as typeof fetch;
    await expect(pairWith(fetcher, { box: "a", boxKey: "b" })).rejects.toThrow("Could not reach the machine.");
  });

  test("an answer for another box, or with a key that does not make its id, did not work", async () => {
    const box = await makeBox();
    const other = await makeBox();
    for (const answer of [
      { device: "d", boxId: other.boxId, boxKey: other.boxKey, scope: [] },
      { device: "d", boxId: box.boxId, boxKey: other.boxKey, scope: [] },
    ]) {
      const { fetcher } = hubAnswering(200, answer);
      await expect(pairWith(fetcher, { box: box.boxId, boxKey: box.boxKey })).rejects.toThrow("That code did not work.");
    }
    // Even when /v1/info itself named a key that does not make its box id.
    const { fetcher } = hubAnswering(200, { device: "d", boxId: box.boxId, boxKey: other.boxKey, scope: [] });
    await expect(pairWith(fetcher, { box: box.boxId, boxKey: other.boxKey })).rejects.toThrow("That code did not work.");
  });

  test("with the owner's account required and none held, pairing stops before the route", async () => {
    let fetched = false;
    const fetcher = (async () => {
      fetched = true;
      return new Response("{}");
    }) as typeof fetch;
    const err = await pairThisBrowser(
      {
        typedCode: "YBAX-F6JV",
        typedName: "",
        userAgent: "",
        hub: { box: "b", boxKey: "k", accountRequired: true, issuer: "https://id.example" },
      },
      fetcher,
    ).catch((e) => e);
    expect(err).toBeInstanceOf(AccountError);
    expect(err).toMatchObject({ kind: "signed-out", message: "Sign in to your account first." });
    expect(fetched).toBe(false);
  });
});
