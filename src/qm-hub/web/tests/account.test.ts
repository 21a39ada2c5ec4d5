import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { IDBFactory } from "fake-indexeddb";
import { AccountError, beginSignIn, finishSignIn, normaliseIssuer, shortToken } from "../src/account";
import { base64urlEncode } from "../src/encoding";
import { readAccount, readSignInState, storeAccount } from "../src/storage";

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("the issuer check", () => {
  test.each([
    ["https://id.example.com", "https://id.example.com"],
    ["https://id.example.com/", "https://id.example.com"],
    ["https://id.example.com/tenant//", "https://id.example.com/tenant"],
    ["http://localhost:8080/", "http://localhost:8080"],
    ["http://127.0.0.1:9000/auth/", "http://127.0.0.1:9000/auth"],
    ["http://[::1]:9000", "http://[::1]:9000"],
    ["http://id.example.com", null],
    ["http://192.168.1.2", null],
    ["https://user:pw@id.example.com", null],
    ["https://id.example.com/?x=1", null],
    ["https://id.example.com/?", null],
    ["https://id.example.com/#top", null],
    ["ftp://id.example.com", null],
    ["not a url", null],
    ["https://id.example.com/" + "a".repeat(300), null],
  ])("%s → %s", (text, normal) => expect(normaliseIssuer(text)).toBe(normal));

  test("an issuer that fails it is never contacted", async () => {
    const fetcher = vi.fn();
    vi.stubGlobal("fetch", fetcher);
    await storeAccount({ issuer: "http://id.example.com", token: "t", at: 0 });
    await expect(shortToken("http://id.example.com")).rejects.toThrow(
      "The sign-in service address is not one this page will use.",
    );
    await expect(beginSignIn({ issuer: "http://id.example.com", clientId: "quellmark", origin: "https://box" })).rejects.toThrow(
      AccountError,
    );
    expect(fetcher).not.toHaveBeenCalled();
  });
});

async function begin(now: number): Promise<URL> {
  return new URL(
    await beginSignIn({ issuer: "https://id.example.com/", clientId: "quellmark", origin: "https://box.example", now }),
  );
}

describe("sign-in with PKCE", () => {
  test("begins with S256 over the stored verifier", async () => {
    const url = await begin(1000);
    expect(url.origin + url.pathname).toBe("https://id.example.com/native/authorize");
    const q = url.searchParams;
    expect([...q.keys()]).toEqual(["client_id", "redirect_uri", "state", "code_challenge", "code_challenge_method"]);
    expect(q.get("redirect_uri")).toBe("https://box.example/auth/callback");
    expect(q.get("code_challenge_method")).toBe("S256");
    const stored = (await readSignInState())!;
    expect(stored).toMatchObject({ issuer: "https://id.example.com", clientId: "quellmark", startedAt: 1000 });
    expect(stored.state).toBe(q.get("state"));
    expect(stored.verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(stored.verifier)));
    expect(q.get("code_challenge")).toBe(base64urlEncode(digest));
  });

  test("finishes by trading the code and keeping the account token", async () => {
    const url = await begin(Date.now());
    const stored = (await readSignInState())!;
    const fetcher = vi.fn(async (_u: string, _i: RequestInit) => new Response(JSON.stringify({ token: "long-lived" })));
    vi.stubGlobal("fetch", fetcher);
    await finishSignIn(new URLSearchParams({ code: "c1", state: url.searchParams.get("state")! }));
    expect(fetcher.mock.calls[0][0]).toBe("https://id.example.com/native/token");
    expect(JSON.parse(String(fetcher.mock.calls[0][1].body))).toEqual({ code: "c1", code_verifier: stored.verifier });
    expect(fetcher.mock.calls[0][1].credentials).toBe("omit");
    expect((await readAccount())?.token).toBe("long-lived");
    expect(await readSignInState()).toBeNull();
  });

  test.each([
    ["a callback more than 10 minutes late", 600001, {}, "state", "This sign-in was not started here, or it took too long. Start again."],
    ["a refusal from the issuer", 0, { error: "access_denied" }, "refused", "Sign-in was cancelled or refused."],
    ["another state", 0, { state: "other" }, "state", "This sign-in does not belong to this page. Start again."],
    ["no code", 0, { code: "" }, "state", "This sign-in does not belong to this page. Start again."],
  ])("%s is refused and the stored state is gone", async (_what, late, change, kind, message) => {
    const url = await begin(1000);
    const fetcher = vi.fn();
    vi.stubGlobal("fetch", fetcher);
    const params = new URLSearchParams({ code: "c1", state: url.searchParams.get("state")!, ...change });
    const err = await finishSignIn(params, 1000 + late).catch((e) => e);
    expect(err).toMatchObject({ kind, message });
    expect(await readSignInState()).toBeNull();
    expect(fetcher).not.toHaveBeenCalled();
  });

  test.each([
    [() => Promise.reject(new TypeError("offline")), "Could not reach the sign-in service."],
    [() => Promise.resolve(new Response("{}", { status: 400 })), "The sign-in service did not accept the code."],
    [() => Promise.resolve(new Response("{}")), "The sign-in service sent no session."],
  ])("a failed trade says so (%#)", async (answer, message) => {
    const url = await begin(Date.now());
    vi.stubGlobal("fetch", vi.fn(answer));
    await expect(finishSignIn(new URLSearchParams({ code: "c", state: url.searchParams.get("state")! }))).rejects.toThrow(
      message,
    );
    expect(await readAccount()).toBeNull();
  });
});

describe("the short token for the hub", () => {
  test("is asked with the account token as bearer", async () => {
    await storeAccount({ issuer: "https://id.example.com", token: "long", at: 0 });
    const fetcher = vi.fn(async (_u: string, _i: RequestInit) => new Response(JSON.stringify({ token: "short" })));
    vi.stubGlobal("fetch", fetcher);
    expect(await shortToken("https://id.example.com/")).toBe("short");
    expect(fetcher.mock.calls[0][0]).toBe("https://id.example.com/api/auth/token");
    expect((fetcher.mock.calls[0][1].headers as Record<string, string>).Authorization).toBe("Bearer long");
  });

  test.each([401, 403])("an answer %i ends the account session", async (status) => {
    await storeAccount({ issuer: "https://id.example.com", token: "long", at: 0 });
    vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status })));
    await expect(shortToken("https://id.example.com")).rejects.toMatchObject({
      kind: "signed-out",
      message: "Your account session ended. Sign in again.",
    });
    expect(await readAccount()).toBeNull();
  });

  test("an account of another issuer does not count", async () => {
    await storeAccount({ issuer: "https://other.example.com", token: "long", at: 0 });
    await expect(shortToken("https://id.example.com")).rejects.toMatchObject({ kind: "signed-out" });
  });

  test("other failures keep the account", async () => {
    await storeAccount({ issuer: "https://id.example.com", token: "long", at: 0 });
    vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 502 })));
    await expect(shortToken("https://id.example.com")).rejects.toMatchObject({
      kind: "network",
      message: "The sign-in service could not give a token right now.",
    });
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ token: 5 }))));
    await expect(shortToken("https://id.example.com")).rejects.toThrow("The sign-in service sent no token.");
    expect(await readAccount()).not.toBeNull();
  });
});
