// Signs texts as a browser does: WebCrypto ECDSA P-256 over SHA-256, signatures as raw r||s.
// Usage: node webcrypto_sign.mjs <output file> <text>...
// Writes {"publicKey": <base64url of the raw 65-byte point>, "signatures": [<base64url>...]}.
import { writeFileSync } from 'node:fs';

const [out, ...texts] = process.argv.slice(2);
const { subtle } = globalThis.crypto;
const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
const b64 = (buf) => Buffer.from(buf).toString('base64url');
const signatures = [];
for (const text of texts) {
  const sig = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, pair.privateKey, new TextEncoder().encode(text));
  signatures.push(b64(sig));
}
const publicKey = b64(await subtle.exportKey('raw', pair.publicKey));
writeFileSync(out, JSON.stringify({ publicKey, signatures }));
