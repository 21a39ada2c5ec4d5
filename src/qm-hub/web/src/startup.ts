// The first decision of the page: can it run here, and does a hub answer at this address.
export const UNSUPPORTED_TEXT =
  "This page needs a secure connection (https, or localhost) and a browser that can keep a device key. Open it from the machine's own address.";

export type HubInfo = { box: string; boxKey: string; account: Record<string, unknown> } & Record<string, unknown>;

export type InfoAnswer = { kind: "hub"; info: HubInfo } | { kind: "not-hub" } | { kind: "unreachable" };

export function browserIsSupported(): boolean {
  return window.isSecureContext && !!globalThis.crypto?.subtle && typeof indexedDB !== "undefined";
}

export async function askInfo(): Promise<InfoAnswer> {
  let res: Response;
  try {
    res = await fetch("/v1/info", { cache: "no-store", credentials: "omit" });
  } catch {
    return { kind: "unreachable" };
  }
  const type = res.headers.get("content-type") ?? "";
  if (!res.ok || !type.toLowerCase().startsWith("application/json")) return { kind: "not-hub" };
  try {
    const body: unknown = await res.json();
    if (typeof body !== "object" || body === null) return { kind: "not-hub" };
    const o = body as Record<string, unknown>;
    if (typeof o.box !== "string" || typeof o.boxKey !== "string") return { kind: "not-hub" };
    if (typeof o.account !== "object" || o.account === null) return { kind: "not-hub" };
    return { kind: "hub", info: o as HubInfo };
  } catch {
    return { kind: "not-hub" };
  }
}
