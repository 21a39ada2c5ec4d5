// Checks the box key against the browser's WebCrypto as Node offers it.
// Usage: node box_key_webcrypto.mjs KEYFILE PUBLIC_B64URL MESSAGE SIG_B64URL... OUTFILE
// Every signature must verify; the key file must import as PKCS#8, and a signature made with
// it is written to OUTFILE (base64url) for the caller to verify.
import { readFileSync, writeFileSync } from "node:fs";
import { webcrypto } from "node:crypto";

const { subtle } = webcrypto;
const args = process.argv.slice(2);
const [keyFile, publicB64, message] = args;
const out = args[args.length - 1];
const sigs = args.slice(3, -1);
const alg = { name: "ECDSA", namedCurve: "P-256" };
const sign = { name: "ECDSA", hash: "SHA-256" };
const bytes = new TextEncoder().encode(message);

const pub = await subtle.importKey("raw", Buffer.from(publicB64, "base64url"), alg, false, ["verify"]);
for (const s of sigs) {
  if (!(await subtle.verify(sign, pub, Buffer.from(s, "base64url"), bytes))) {
    console.error(`signature ${s} does not verify`);
    process.exit(1);
  }
}
const priv = await subtle.importKey("pkcs8", readFileSync(keyFile), alg, false, ["sign"]);
const mine = new Uint8Array(await subtle.sign(sign, priv, bytes));
writeFileSync(out, Buffer.from(mine).toString("base64url"));
