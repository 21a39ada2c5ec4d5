// The client's side of a sealed channel in Node's WebCrypto, driven line by line by the hub's
// sealing test. Usage: node e2e_webcrypto.mjs BOX_ID BOX_KEY_B64URL; prints "READY 0", then
// answers one line per command:
//   hello          -> "HELLO <hex>"     the 82-byte hello
//   answer <hex>   -> "OK" | "REFUSED <why>"   the box's answer checked against the pinned key
//   open <hex>     -> "TEXT <hex>" | "BYTES <hex>" | "REFUSED <why>"   a box-to-client frame
//   seal <hex>     -> "FRAME <hex>"     a client-to-box text frame of that UTF-8
import { createInterface } from "node:readline";
import { webcrypto } from "node:crypto";

const { subtle } = webcrypto;
const [boxId, boxKey] = process.argv.slice(2);
const enc = (s) => new TextEncoder().encode(s);
const cat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const be64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};
const iv = (dir, n) => cat([dir, 0, 0, 0], be64(n));
const aad = (dir, n) => cat(enc("qm-e2e/1 frame"), [dir], be64(n));

let eph;
let clientPoint;
let clientNonce;
let keys = null;
let sealCounter = 0;
let openCounter = 0;

async function hello() {
  eph = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  clientPoint = Buffer.from(await subtle.exportKey("raw", eph.publicKey));
  clientNonce = Buffer.from(webcrypto.getRandomValues(new Uint8Array(16)));
  return "HELLO " + cat([1], clientPoint, clientNonce).toString("hex");
}

async function answer(bytes) {
  if (bytes.length !== 146 || bytes[0] !== 2) return "REFUSED not a handshake";
  const boxPoint = bytes.subarray(1, 66);
  const boxNonce = bytes.subarray(66, 82);
  const pinned = await subtle.importKey("raw", Buffer.from(boxKey, "base64url"), { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
  const transcript = cat(enc(`qm-e2e/1 hs\n${boxId}\n`), clientPoint, clientNonce, boxPoint, boxNonce);
  if (!(await subtle.verify({ name: "ECDSA", hash: "SHA-256" }, pinned, bytes.subarray(82), transcript)))
    return "REFUSED signature";
  const peer = await subtle.importKey("raw", boxPoint, { name: "ECDH", namedCurve: "P-256" }, false, []);
  const shared = await subtle.deriveBits({ name: "ECDH", public: peer }, eph.privateKey, 256);
  const ikm = await subtle.importKey("raw", shared, "HKDF", false, ["deriveBits"]);
  const bits = Buffer.from(
    await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt: cat(clientNonce, boxNonce), info: enc("qm-e2e/1 keys") }, ikm, 512),
  );
  const aes = (raw) => subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
  keys = { toBox: await aes(bits.subarray(0, 32)), toClient: await aes(bits.subarray(32)) };
  return "OK";
}

async function open(frame) {
  if (frame.length < 26 || frame[0] !== 3) return "REFUSED not a frame";
  const n = Number(frame.readBigUInt64BE(1));
  if (n !== openCounter) return `REFUSED counter ${n}`;
  let plain;
  try {
    plain = Buffer.from(
      await subtle.decrypt({ name: "AES-GCM", iv: iv(2, n), additionalData: aad(2, n) }, keys.toClient, frame.subarray(9)),
    );
  } catch {
    return "REFUSED does not open";
  }
  openCounter++;
  const kind = plain[0] === 0x54 ? "TEXT" : plain[0] === 0x42 ? "BYTES" : "REFUSED kind";
  return `${kind} ${plain.subarray(1).toString("hex")}`;
}

async function seal(content) {
  const n = sealCounter++;
  const body = Buffer.from(
    await subtle.encrypt({ name: "AES-GCM", iv: iv(1, n), additionalData: aad(1, n) }, keys.toBox, cat(enc("T"), content)),
  );
  return "FRAME " + cat([3], be64(n), body).toString("hex");
}

console.log("READY 0");
const lines = createInterface({ input: process.stdin });
let chain = Promise.resolve();
lines.on("line", (line) => {
  const [command, arg = ""] = line.trim().split(/\s+/);
  const bytes = Buffer.from(arg, "hex");
  chain = chain.then(async () => {
    let out;
    if (command === "hello") out = await hello();
    else if (command === "answer") out = await answer(bytes);
    else if (command === "open") out = await open(bytes);
    else if (command === "seal") out = await seal(bytes);
    else out = "UNKNOWN";
    console.log(out);
  });
});
lines.on("close", () => chain.then(() => process.exit(0)));
