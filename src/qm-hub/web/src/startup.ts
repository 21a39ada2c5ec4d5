// The first decisions of the page: can it run here, does a hub answer at this address, and
// which screen comes first.
import { normaliseIssuer } from "./account";
import { checkOffer, type PairOffer } from "./pairing";
import type { InfoAccount, InfoResult } from "./protocol.gen";
import type { Identity, Mode } from "./storage";
import type { Unchecked } from "./wire";

export const UNSUPPORTED_TEXT =
  "This page needs a secure connection (https, or localhost) and a browser that can keep a device key. Open it from the machine's own address.";

export function failedStartText(e: unknown): string {
  return `This browser could not start the page (${e instanceof Error ? e.message : String(e)}).`;
}

export type HubInfo = {
  box: string;
  boxKey: string;
  accountRequired: boolean;
  // Normalised, or null when the hub named none this page will contact.
  issuer: string | null;
  clientId: string;
};

export type InfoAnswer = { kind: "hub"; info: HubInfo } | { kind: "not-hub" } | { kind: "unreachable" };

export function browserIsSupported(): boolean {
  return (
    globalThis.isSecureContext === true && !!globalThis.crypto?.subtle && typeof globalThis.indexedDB !== "undefined"
  );
}

export function readHubInfo(body: unknown): HubInfo | null {
  if (typeof body !== "object" || body === null) return null;
  const o = body as Unchecked<InfoResult>;
  if (typeof o.box !== "string" || typeof o.boxKey !== "string") return null;
  if (typeof o.account !== "object" || o.account === null || Array.isArray(o.account)) return null;
  const account = o.account as Unchecked<InfoAccount>;
  return {
    box: o.box,
    boxKey: o.boxKey,
    accountRequired: account.mode === "required",
    issuer: normaliseIssuer(account.issuer),
    clientId: typeof account.clientId === "string" && account.clientId ? account.clientId : "quellmark",
  };
}

export async function askInfo(fetcher: typeof fetch = fetch): Promise<InfoAnswer> {
  let res: Response;
  try {
    res = await fetcher("/v1/info", { cache: "no-store", credentials: "omit" });
  } catch {
    return { kind: "unreachable" };
  }
  const type = res.headers.get("content-type") ?? "";
  if (!res.ok || !/^application\/json\b/i.test(type)) return { kind: "not-hub" };
  try {
    const info = readHubInfo(await res.json());
    return info ? { kind: "hub", info } : { kind: "not-hub" };
  } catch {
    return { kind: "not-hub" };
  }
}

export type RelayConfig = { issuer: string | null; clientId: string };

// What the relay's own address says about sign-in; an issuer failing the check is dropped.
export async function askRelayConfig(fetcher: typeof fetch = fetch): Promise<RelayConfig> {
  try {
    const res = await fetcher("/relay.json", { cache: "no-store", credentials: "omit" });
    if (!res.ok) return { issuer: null, clientId: "quellmark" };
    const body = (await res.json()) as Record<string, unknown>;
    return {
      issuer: normaliseIssuer(body?.issuer),
      clientId: typeof body?.clientId === "string" && body.clientId ? body.clientId : "quellmark",
    };
  } catch {
    return { issuer: null, clientId: "quellmark" };
  }
}

export const NOTE_OTHER_MACHINE = "This browser was paired with a different machine. Pair again to use this one.";

export type StartDecision =
  | { next: "unreachable" }
  | { next: "app"; mode: Mode; identity: Identity; offer: PairOffer | null; note: string | null }
  | { next: "pairing"; mode: Mode; offer: PairOffer | null; note: string | null };

// Everything start-up decides once the identity and the answer of /v1/info are known.
export async function decideStart(
  identity: Identity | null,
  answer: InfoAnswer,
  offer: PairOffer | null,
  now = Date.now(),
): Promise<StartDecision> {
  if (answer.kind === "unreachable") {
    // The relay needs nothing of the hub's own address.
    if (identity?.mode === "relay") return { next: "app", mode: "relay", identity, offer: null, note: null };
    return { next: "unreachable" };
  }
  const mode: Mode = answer.kind === "hub" ? "hub" : "relay";
  const hubBox = answer.kind === "hub" ? answer.info.box : null;
  const checked = await checkOffer(offer, mode, hubBox, now);
  const note = checked.note;
  if (mode === "hub" && identity && (identity.mode !== "hub" || identity.boxId !== hubBox)) {
    const both = note ? `${NOTE_OTHER_MACHINE} ${note}` : NOTE_OTHER_MACHINE;
    return { next: "pairing", mode, offer: checked.offer, note: both };
  }
  if (identity && identity.mode === mode) return { next: "app", mode, identity, offer: checked.offer, note };
  return { next: "pairing", mode, offer: checked.offer, note };
}
