// The relay transport with end-to-end sealing: fetched only when the page runs through the relay.
import { PairFailure } from "./pairing";
import type { Identity } from "./storage";
import type { Transport } from "./transport";
import type { PairOffer } from "./pairing";

const NOT_BUILT = "This page cannot reach machines through the relay yet.";

export async function openRelayTransport(_identity: Identity): Promise<Transport> {
  throw new Error(NOT_BUILT);
}

export async function pairThroughRelay(
  _offer: PairOffer,
  _typedCode: string,
  _typedName: string,
  _userAgent: string,
  _issuer: string | null,
): Promise<Identity> {
  throw new PairFailure("network", NOT_BUILT);
}
