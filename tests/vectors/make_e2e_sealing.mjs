// Writes e2e_sealing.json: known answers of the sealed relay channel, made with Node's own crypto
// from fixed keys and nonces, for the hub's tests and the web client's to check against.
// Usage: node make_e2e_sealing.mjs > e2e_sealing.json
import { createCipheriv, createECDH, createHash, createPrivateKey, createSign, hkdfSync } from "node:crypto";
import { base32, be64 } from "../e2e/support/sealing.mjs";

const hex = (b) => Buffer.from(b).toString("hex");

// A P-256 key from a fixed scalar, as PKCS#8 and as its point.
function fixedKey(seed) {
  const scalar = createHash("sha256").update(seed).digest();
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(scalar);
  const point = ecdh.getPublicKey();
  const der = Buffer.concat([
    Buffer.from("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420", "hex"),
    scalar,
    Buffer.from("a144034200", "hex"),
    point,
  ]);
  return { ecdh, point, pkcs8: der, key: createPrivateKey({ key: der, format: "der", type: "pkcs8" }) };
}

const box = fixedKey("box identity");
const client = fixedKey("client ephemeral");
const boxEph = fixedKey("box ephemeral");
const clientNonce = createHash("sha256").update("client nonce").digest().subarray(0, 16);
const boxNonce = createHash("sha256").update("box nonce").digest().subarray(0, 16);
const boxId = base32(createHash("sha256").update(box.point).digest().subarray(0, 10));

const transcript = Buffer.concat([Buffer.from(`qm-e2e/1 hs\n${boxId}\n`), client.point, clientNonce, boxEph.point, boxNonce]);
const der = createSign("SHA256").update(transcript).sign(box.key);
// DER to r || s.
const rLen = der[3];
const r = der.subarray(4, 4 + rLen);
const s = der.subarray(6 + rLen);
const pad = (x) => Buffer.concat([Buffer.alloc(32), x.subarray(x.length > 32 ? x.length - 32 : 0)]).subarray(-32);
const signature = Buffer.concat([pad(r), pad(s)]);

const shared = boxEph.ecdh.computeSecret(client.point);
const keys = Buffer.from(hkdfSync("sha256", shared, Buffer.concat([clientNonce, boxNonce]), Buffer.from("qm-e2e/1 keys"), 64));
const toBox = keys.subarray(0, 32);
const toClient = keys.subarray(32);

function seal(key, direction, counter, kind, content) {
  const iv = Buffer.concat([Buffer.from([direction, 0, 0, 0]), be64(counter)]);
  const aad = Buffer.concat([Buffer.from("qm-e2e/1 frame"), Buffer.from([direction]), be64(counter)]);
  const c = createCipheriv("aes-256-gcm", key, iv);
  c.setAAD(aad);
  const plain = Buffer.concat([Buffer.from(kind), content]);
  const body = Buffer.concat([c.update(plain), c.final()]);
  return { aad: hex(aad), frame: hex(Buffer.concat([Buffer.from([3]), be64(counter), body, c.getAuthTag()])) };
}

const frames = [];
const add = (direction, counter, kind, content) => {
  const key = direction === 1 ? toBox : toClient;
  const { aad, frame } = seal(key, direction, counter, kind, content);
  frames.push({ direction, counter, kind, content: hex(content), aad, frame });
};
add(1, 0, "T", Buffer.from('{"type":"connect","protocol":1}'));
add(1, 1, "T", Buffer.alloc(0));
add(1, 2, "B", Buffer.from([0, 1, 2, 255]));
add(2, 0, "T", Buffer.from('{"type":"hello","protocol":1}'));
add(2, 1, "T", Buffer.from("h\u00e9llo \u2603"));
add(2, 2, "B", Buffer.alloc(0));

const out = {
  boxId,
  boxKey: box.point.toString("base64url"),
  boxPkcs8: box.pkcs8.toString("base64url"),
  clientPkcs8: client.pkcs8.toString("base64url"),
  boxEphemeralPkcs8: boxEph.pkcs8.toString("base64url"),
  clientPoint: hex(client.point),
  clientNonce: hex(clientNonce),
  boxPoint: hex(boxEph.point),
  boxNonce: hex(boxNonce),
  hello: hex(Buffer.concat([Buffer.from([1]), client.point, clientNonce])),
  transcript: hex(transcript),
  signature: hex(signature),
  answer: hex(Buffer.concat([Buffer.from([2]), boxEph.point, boxNonce, signature])),
  shared: hex(shared),
  toBoxKey: hex(toBox),
  toClientKey: hex(toClient),
  frames,
};
process.stdout.write(JSON.stringify(out, null, 2) + "\n");
