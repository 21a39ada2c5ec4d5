// Pairing this browser: the offer a pairing link carries, the typed code, the device key, and
// the hub's pairing route.
import { AccountError, shortToken } from "./account";
import { base64urlDecode, base64urlEncode, boxKeyMatchesId, decodeBoxKey, isBoxId } from "./encoding";
import type { PairOffer as OfferFields, PairResult } from "./protocol.gen";
import type { Identity, Mode } from "./storage";
import type { Unchecked } from "./wire";

// An offer as this page keeps it: the first version, its addresses left aside.
export type PairOffer = Omit<OfferFields, "v" | "urls"> & { v: 1 };

export const CODE_HINT = "A code is 8 letters and numbers, like YBAX-F6JV.";

// Letters and digits only, upper case; exactly eight make "XXXX-XXXX".
export function normaliseCode(typed: string): string | null {
  const kept = typed.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
  return kept.length === 8 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : null;
}

// The code field as it is typed: at most eight, with the dash shown after the fourth.
export function formatCodeInput(typed: string): string {
  const kept = typed.replace(/[^A-Za-z0-9]/g, "").toUpperCase().slice(0, 8);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

// Milliseconds since the Unix epoch: small numbers are seconds.
export function offerExpiryMs(exp: number): number {
  return exp < 1e12 ? exp * 1000 : exp;
}

export function asOffer(v: unknown): PairOffer | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Unchecked<OfferFields>;
  if (o.v !== 1 || !isBoxId(o.boxId) || !decodeBoxKey(o.boxKey)) return null;
  if (typeof o.code !== "string" || normaliseCode(o.code) === null) return null;
  if (typeof o.exp !== "number" || !Number.isFinite(o.exp)) return null;
  return { v: 1, boxId: o.boxId, boxKey: o.boxKey as string, code: normaliseCode(o.code)!, exp: o.exp };
}

// The "pair" parameter of an address fragment. `present` says whether the fragment had one at
// all (then the fragment is to be removed, valid or not).
export function readOfferFragment(hash: string): { present: boolean; offer: PairOffer | null } {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  if (!params.has("pair")) return { present: false, offer: null };
  const value = params.get("pair") ?? "";
  if (value.length > 4096) return { present: true, offer: null };
  const bytes = base64urlDecode(value);
  if (!bytes) return { present: true, offer: null };
  try {
    return { present: true, offer: asOffer(JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes))) };
  } catch {
    return { present: true, offer: null };
  }
}

export const NOTE_EXPIRED = "That pairing link has run out. Ask the machine for a new code.";
export const NOTE_OTHER_BOX = "That pairing link is for another machine, so it was ignored.";

// The offer as start-up keeps it, with the note to show when it was dropped.
export async function checkOffer(
  offer: PairOffer | null,
  mode: Mode,
  hubBox: string | null,
  now = Date.now(),
): Promise<{ offer: PairOffer | null; note: string | null }> {
  if (!offer) return { offer: null, note: null };
  if (offerExpiryMs(offer.exp) <= now) return { offer: null, note: NOTE_EXPIRED };
  if (!(await boxKeyMatchesId(offer.boxKey, offer.boxId))) return { offer: null, note: null };
  if (mode === "hub" && hubBox !== null && offer.boxId !== hubBox) return { offer: null, note: NOTE_OTHER_BOX };
  return { offer, note: null };
}

export function defaultDeviceName(userAgent: string): string {
  const browsers: [RegExp, string][] = [
    [/Edg/, "Edge"],
    [/Firefox/, "Firefox"],
    [/Chrome/, "Chrome"],
    [/Safari/, "Safari"],
  ];
  const systems: [RegExp, string][] = [
    [/Android/, "Android"],
    [/iPhone|iPad|iPod|iOS/, "iOS"],
    [/Mac OS X|Macintosh/, "macOS"],
    [/Windows/, "Windows"],
    [/Linux/, "Linux"],
  ];
  const browser = browsers.find(([re]) => re.test(userAgent))?.[1] ?? "Browser";
  const system = systems.find(([re]) => re.test(userAgent))?.[1];
  return system ? `${browser} on ${system}` : browser;
}

// A signing key that never leaves the browser; only its public half is read out.
export async function makeDeviceKey(): Promise<{ privateKey: CryptoKey; publicKey: string }> {
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
  return { privateKey: pair.privateKey, publicKey: base64urlEncode(raw) };
}

export type PairFailureKind = "network" | "refused" | "locked" | "bad";

export class PairFailure extends Error {
  constructor(
    readonly kind: PairFailureKind,
    message: string,
    readonly retrySecs: number | null = null,
  ) {
    super(message);
  }
}

export const CODE_DID_NOT_WORK = "That code did not work.";

export type PairAnswer = PairResult;

function readPairAnswer(body: unknown): PairAnswer | null {
  if (typeof body !== "object" || body === null) return null;
  const o = body as Unchecked<PairResult>;
  if (typeof o.device !== "string" || typeof o.boxId !== "string" || typeof o.boxKey !== "string") return null;
  const scope = Array.isArray(o.scope) ? o.scope.filter((s): s is string => typeof s === "string") : [];
  return { device: o.device, boxId: o.boxId, boxKey: o.boxKey, scope };
}

function positiveSeconds(v: unknown): number | null {
  const n = typeof v === "string" ? Number(v.trim()) : v;
  return typeof n === "number" && Number.isFinite(n) && n >= 0 ? n : null;
}

export type HubPairRequest = { code: string; name: string; publicKey: string; account?: string };

// POST /v1/pair, and the checks that the answer comes from the hub this page asked.
export async function pairWithHub(
  req: HubPairRequest,
  hub: { box: string; boxKey: string },
  fetcher: typeof fetch = fetch,
): Promise<PairAnswer> {
  const body: Record<string, string> = { code: req.code, name: req.name, kind: "web", publicKey: req.publicKey };
  if (req.account) body.account = req.account;
  let res: Response;
  try {
    res = await fetcher("/v1/pair", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "omit",
      cache: "no-store",
    });
  } catch {
    throw new PairFailure("network", "Could not reach the machine.");
  }
  let json: unknown = null;
  try {
    json = await res.json();
  } catch {
    json = null;
  }
  if (res.status === 403) throw new PairFailure("refused", CODE_DID_NOT_WORK);
  if (res.status === 429) {
    const fromBody = typeof json === "object" && json !== null ? (json as Record<string, unknown>).retrySecs : null;
    const secs = positiveSeconds(fromBody) ?? positiveSeconds(res.headers.get("Retry-After"));
    throw new PairFailure("locked", "Too many tries.", secs);
  }
  if (res.status === 400) throw new PairFailure("bad", "The machine did not accept this request.");
  if (!res.ok) throw new PairFailure("network", "The machine could not pair right now.");
  const answer = readPairAnswer(json);
  if (!answer) throw new PairFailure("bad", "The machine answered in a way this page does not understand.");
  if (answer.boxId !== hub.box || answer.boxKey !== hub.boxKey || !(await boxKeyMatchesId(answer.boxKey, answer.boxId)))
    throw new PairFailure("refused", CODE_DID_NOT_WORK);
  return answer;
}

export type PairInput = {
  typedCode: string;
  typedName: string;
  userAgent: string;
  hub: { box: string; boxKey: string; accountRequired: boolean; issuer: string | null };
  now?: () => number;
};

// The pairing screen's submit in hub mode: code, key, account token, name, the route, and the
// identity to keep. Fails with PairFailure or AccountError.
export async function pairThisBrowser(input: PairInput, fetcher: typeof fetch = fetch): Promise<Identity> {
  const code = normaliseCode(input.typedCode);
  if (!code) throw new PairFailure("bad", CODE_HINT);
  const key = await makeDeviceKey();
  let account: string | undefined;
  if (input.hub.accountRequired) account = await shortToken(input.hub.issuer);
  const name = input.typedName.trim() || defaultDeviceName(input.userAgent);
  const answer = await pairWithHub({ code, name, publicKey: key.publicKey, account }, input.hub, fetcher);
  return {
    v: 1,
    mode: "hub",
    deviceId: answer.device,
    boxId: answer.boxId,
    boxKey: answer.boxKey,
    scope: answer.scope,
    name,
    publicKey: key.publicKey,
    privateKey: key.privateKey,
    pairedAt: (input.now ?? Date.now)(),
  };
}

// "{} s" below 90 s, "{} min" below 90 minutes, else "{} h {} min".
export function formatWait(seconds: number): string {
  const s = Math.max(1, Math.round(seconds));
  if (s < 90) return `${s} s`;
  const minutes = Math.round(s / 60);
  if (s < 90 * 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function lockedText(retrySecs: number | null): string {
  return retrySecs === null
    ? "Too many tries. Wait a while and ask for a new code."
    : `Too many tries. The machine will listen again in ${formatWait(retrySecs)}.`;
}

export function isSignedOut(e: unknown): boolean {
  return e instanceof AccountError && e.kind === "signed-out";
}
