// A box key and its id, made the way a hub makes them.
import { base64urlEncode, boxIdOf } from "../src/encoding";

export async function makeBox(): Promise<{ boxKey: string; boxId: string; privateKey: CryptoKey }> {
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
  return { boxKey: base64urlEncode(raw), boxId: await boxIdOf(raw), privateKey: pair.privateKey };
}

export function offerFragment(offer: unknown): string {
  return "#pair=" + base64urlEncode(new TextEncoder().encode(JSON.stringify(offer)));
}
