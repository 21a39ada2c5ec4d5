// A stand-in for the identity service: the key set, PKCE sign-in and short ES256 account tokens.
//   GET  /jwks                  the key set (mode: ok, 500, stall, enc, p384)
//   GET  /native/authorize      redirects back to redirect_uri with a code and the state
//   POST /native/token          {code, code_verifier}: checks S256, answers {token} (a long token)
//   GET  /api/auth/token        Bearer long token: answers {token}, an ES256 token for the account
// The account that signs in next is `issuer.account`; `rotate()` makes a new signing key.
// Served over plain http on loopback, or over https with a certificate given.
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { createServer as createHttp } from "node:http";
import { createServer as createHttps } from "node:https";

const b64url = (buf) => Buffer.from(buf).toString("base64url");

export async function startIssuer({ audience, tls } = {}) {
  const issuer = {
    account: "acct-owner",
    jwksMode: "ok",
    jwksHits: 0,
    url: "",
    keys: [],
    codes: new Map(),
    sessions: new Map(),
    rotate() {
      const { privateKey, publicKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
      this.keys.unshift({ kid: `k${this.keys.length + 1}`, privateKey, jwk: publicKey.export({ format: "jwk" }) });
    },
  };
  issuer.rotate();
  issuer.accountToken = (sub) => accountToken(sub);

  const keySet = () => {
    const mode = issuer.jwksMode;
    if (mode === "p384") {
      const { publicKey } = generateKeyPairSync("ec", { namedCurve: "P-384" });
      return { keys: [{ ...publicKey.export({ format: "jwk" }), kid: issuer.keys[0].kid, use: "sig" }] };
    }
    return { keys: issuer.keys.map((k) => ({ ...k.jwk, kid: k.kid, use: mode === "enc" ? "enc" : "sig", alg: "ES256" })) };
  };

  const accountToken = (sub) => {
    const key = issuer.keys[0];
    const now = Math.floor(Date.now() / 1000);
    const head = b64url(JSON.stringify({ alg: "ES256", typ: "JWT", kid: key.kid }));
    const body = b64url(JSON.stringify({ iss: issuer.url, aud: audience, sub, email: `${sub}@example.test`, iat: now, exp: now + 600 }));
    const sig = sign("sha256", Buffer.from(`${head}.${body}`), { key: key.privateKey, dsaEncoding: "ieee-p1363" });
    return `${head}.${body}.${b64url(sig)}`;
  };

  const json = (res, status, value) => {
    res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
    res.end(JSON.stringify(value));
  };

  const handler = async (req, res) => {
    // The web client calls from the hub's origin.
    res.setHeader("access-control-allow-origin", "*");
    res.setHeader("access-control-allow-headers", "authorization, content-type");
    res.setHeader("access-control-allow-methods", "GET, POST");
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    const url = new URL(req.url, "http://issuer");
    if (url.pathname === "/jwks") {
      issuer.jwksHits += 1;
      if (issuer.jwksMode === "500") return json(res, 500, { error: "down" });
      if (issuer.jwksMode === "stall") return; // never answers
      return json(res, 200, keySet());
    }
    if (url.pathname === "/native/authorize") {
      const p = url.searchParams;
      if (p.get("code_challenge_method") !== "S256" || !p.get("code_challenge") || !p.get("redirect_uri")) {
        return json(res, 400, { error: "bad request" });
      }
      const code = b64url(randomBytes(16));
      issuer.codes.set(code, { challenge: p.get("code_challenge"), account: issuer.account });
      const back = new URL(p.get("redirect_uri"));
      back.searchParams.set("code", code);
      back.searchParams.set("state", p.get("state") ?? "");
      res.writeHead(302, { location: back.toString() });
      return res.end();
    }
    if (url.pathname === "/native/token" && req.method === "POST") {
      let body = "";
      for await (const chunk of req) body += chunk;
      let args;
      try {
        args = JSON.parse(body);
      } catch {
        return json(res, 400, { error: "bad json" });
      }
      const entry = issuer.codes.get(args.code);
      issuer.codes.delete(args.code);
      const challenge = b64url(createHash("sha256").update(String(args.code_verifier ?? "")).digest());
      if (!entry || challenge !== entry.challenge) return json(res, 400, { error: "invalid_grant" });
      const token = `lt-${b64url(randomBytes(24))}`;
      issuer.sessions.set(token, entry.account);
      return json(res, 200, { token });
    }
    if (url.pathname === "/api/auth/token") {
      const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? "")?.[1];
      const account = bearer && issuer.sessions.get(bearer);
      if (!account) return json(res, 401, { error: "signed out" });
      return json(res, 200, { token: accountToken(account) });
    }
    json(res, 404, { error: "not found" });
  };

  const server = tls ? createHttps({ cert: tls.cert, key: tls.key }, handler) : createHttp(handler);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  issuer.port = server.address().port;
  issuer.url = `${tls ? "https" : "http"}://127.0.0.1:${issuer.port}`;
  issuer.close = () => {
    server.closeAllConnections?.();
    return new Promise((resolve) => server.close(resolve));
  };
  return issuer;
}
