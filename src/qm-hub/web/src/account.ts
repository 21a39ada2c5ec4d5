// The owner's account: signing in to the account issuer (authorization code with PKCE) and the
// short-lived token the hub asks for at pairing and at every sign-in.
import { base64urlEncode, constantTimeEqual, randomBytes, sha256, utf8 } from "./encoding";
import {
  deleteAccount,
  deleteSignInState,
  readAccount,
  readSignInState,
  storeAccount,
  storeSignInState,
} from "./storage";

export type AccountErrorKind = "refused" | "state" | "network" | "signed-out";

export class AccountError extends Error {
  constructor(
    readonly kind: AccountErrorKind,
    message: string,
  ) {
    super(message);
  }
}

export const ISSUER_REFUSED = "The sign-in service address is not one this page will use.";
const SIGN_IN_LIMIT_MS = 600000;
const LOCAL_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

// The issuer in its normal form (origin and path, no trailing slashes), or null when the page
// must never contact it.
export function normaliseIssuer(text: unknown): string | null {
  if (typeof text !== "string" || text.length > 300) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.username || url.password || url.search || url.hash) return null;
  // A bare "?" or "#" leaves the parsed parts empty but is still a query or fragment.
  if (text.includes("?") || text.includes("#")) return null;
  if (url.protocol !== "https:" && !(url.protocol === "http:" && LOCAL_HOSTS.has(url.hostname))) return null;
  return url.origin + url.pathname.replace(/\/+$/, "");
}

export function issuerHost(issuer: string | null): string | null {
  if (!issuer) return null;
  try {
    return new URL(issuer).host;
  } catch {
    return null;
  }
}

export type SignInStart = { issuer: string; clientId: string; origin: string; now?: number };

// Stores what the callback needs and answers the address to navigate to.
export async function beginSignIn(start: SignInStart): Promise<string> {
  const issuer = normaliseIssuer(start.issuer);
  if (!issuer) throw new AccountError("refused", ISSUER_REFUSED);
  const verifier = base64urlEncode(randomBytes(32));
  const challenge = base64urlEncode(await sha256(utf8(verifier)));
  const state = base64urlEncode(randomBytes(16));
  const redirectUri = start.origin + "/auth/callback";
  await storeSignInState({
    state,
    verifier,
    issuer,
    clientId: start.clientId,
    redirectUri,
    startedAt: start.now ?? Date.now(),
  });
  const q = new URLSearchParams({
    client_id: start.clientId,
    redirect_uri: redirectUri,
    state,
    code_challenge: challenge,
    code_challenge_method: "S256",
  });
  return `${issuer}/native/authorize?${q}`;
}

async function fetchJson(url: string, init: RequestInit): Promise<{ status: number; ok: boolean; body: unknown }> {
  const res = await fetch(url, { ...init, credentials: "omit", cache: "no-store" });
  let body: unknown = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  return { status: res.status, ok: res.ok, body };
}

function textField(body: unknown, key: string): string | null {
  if (typeof body !== "object" || body === null) return null;
  const v = (body as Record<string, unknown>)[key];
  return typeof v === "string" && v !== "" ? v : null;
}

// The callback's query (code, state, error). The stored state is used once, whatever happens.
export async function finishSignIn(params: URLSearchParams, now = Date.now()): Promise<void> {
  const stored = await readSignInState();
  await deleteSignInState();
  if (params.has("error")) throw new AccountError("refused", "Sign-in was cancelled or refused.");
  if (!stored || now - stored.startedAt > SIGN_IN_LIMIT_MS || now < stored.startedAt)
    throw new AccountError("state", "This sign-in was not started here, or it took too long. Start again.");
  const code = params.get("code");
  const state = params.get("state");
  if (!code || !state || !constantTimeEqual(utf8(state), utf8(stored.state)))
    throw new AccountError("state", "This sign-in does not belong to this page. Start again.");
  const issuer = normaliseIssuer(stored.issuer);
  if (!issuer) throw new AccountError("refused", ISSUER_REFUSED);
  let answer;
  try {
    answer = await fetchJson(`${issuer}/native/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code, code_verifier: stored.verifier }),
    });
  } catch {
    throw new AccountError("network", "Could not reach the sign-in service.");
  }
  if (!answer.ok) throw new AccountError("refused", "The sign-in service did not accept the code.");
  const token = textField(answer.body, "token");
  if (!token) throw new AccountError("refused", "The sign-in service sent no session.");
  await storeAccount({ issuer, token, at: Date.now() });
}

export async function hasAccountFor(issuer: string | null): Promise<boolean> {
  const normal = normaliseIssuer(issuer);
  if (!normal) return false;
  const account = await readAccount();
  return account !== null && account.issuer === normal;
}

// The short-lived account token for the hub, asked for before each pairing and each sign-in.
export async function shortToken(issuerText: string | null | undefined): Promise<string> {
  const issuer = normaliseIssuer(issuerText);
  if (!issuer) throw new AccountError("refused", ISSUER_REFUSED);
  const account = await readAccount();
  if (!account || account.issuer !== issuer) throw new AccountError("signed-out", "Sign in to your account first.");
  let answer;
  try {
    answer = await fetchJson(`${issuer}/api/auth/token`, {
      method: "GET",
      headers: { Authorization: `Bearer ${account.token}` },
    });
  } catch {
    throw new AccountError("network", "Could not reach the sign-in service.");
  }
  if (answer.status === 401 || answer.status === 403) {
    await deleteAccount();
    throw new AccountError("signed-out", "Your account session ended. Sign in again.");
  }
  if (!answer.ok) throw new AccountError("network", "The sign-in service could not give a token right now.");
  const token = textField(answer.body, "token");
  if (!token) throw new AccountError("refused", "The sign-in service sent no token.");
  return token;
}

export async function signOutOfAccount(): Promise<void> {
  await deleteAccount();
  await deleteSignInState();
}
