// The relay transport: the client protocol through the relay, sealed end to end with keys that
// only this browser and the box hold. Fetched only when the page runs through the relay.
import { hasAccountFor, shortToken } from "./account";
import { boxKeyMatchesId, constantTimeEqual, decodeBoxKey, isBoxId, randomBytes, utf8 } from "./encoding";
import { readServerFrame } from "./hubclient";
import { CODE_DID_NOT_WORK, CODE_HINT, defaultDeviceName, makeDeviceKey, normaliseCode, PairFailure } from "./pairing";
import type { PairOffer } from "./pairing";
import type { ErrorBody, ErrorFrame, PairFrame, PairResult } from "./protocol.gen";
import type { Identity } from "./storage";
import { type Transport, TransportPort } from "./transport";
import type { Received, Unchecked } from "./wire";

export class E2EError extends Error {
  // Whether the sealing layer itself refused (as opposed to the relay closing the channel).
  constructor(
    message: string,
    readonly sealing = false,
  ) {
    super(message);
  }
}

const OPEN_LIMIT_MS = 12000;
const PAIR_LIMIT_MS = 15000;
const TRANSCRIPT_HEAD = "qm-e2e/1 hs\n";
const KEYS_INFO = "qm-e2e/1 keys";
const AAD_HEAD = "qm-e2e/1 frame";
const TO_BOX = 1;
const TO_CLIENT = 2;

export const RELAY_CLOSE_TEXTS: Record<number, string> = {
  4001: "The relay did not accept your account.",
  4003: "The relay closed the connection (it saw something it does not accept).",
  4004: "The machine is not connected to the relay right now.",
  4029: "The relay is rate limiting this connection. Wait a moment.",
};

type Bytes = Uint8Array<ArrayBuffer>;

function concat(...parts: Uint8Array[]): Bytes {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

function be64(n: bigint): Bytes {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, n);
  return out;
}

export function transcript(boxId: string, clientPoint: Uint8Array, clientNonce: Uint8Array, boxPoint: Uint8Array, boxNonce: Uint8Array): Bytes {
  return concat(utf8(TRANSCRIPT_HEAD + boxId + "\n"), clientPoint, clientNonce, boxPoint, boxNonce);
}

function frameNonce(direction: number, counter: bigint): Bytes {
  return concat(new Uint8Array([direction, 0, 0, 0]), be64(counter));
}

function frameAad(direction: number, counter: bigint): Bytes {
  return concat(utf8(AAD_HEAD), new Uint8Array([direction]), be64(counter));
}

// The two AES-256-GCM keys: client-to-box first, then box-to-client.
export async function deriveKeys(sharedX: Bytes, clientNonce: Uint8Array, boxNonce: Uint8Array): Promise<[CryptoKey, CryptoKey]> {
  const ikm = await crypto.subtle.importKey("raw", sharedX, "HKDF", false, ["deriveBits"]);
  const bits = new Uint8Array(
    await crypto.subtle.deriveBits(
      { name: "HKDF", hash: "SHA-256", salt: concat(clientNonce, boxNonce), info: utf8(KEYS_INFO) },
      ikm,
      512,
    ),
  );
  const aes = (raw: Bytes) => crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
  return [await aes(bits.slice(0, 32)), await aes(bits.slice(32))];
}

// One direction of a channel: seals (or opens) frames strictly in counter order.
export class FrameCipher {
  private counter = 0n;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly key: CryptoKey,
    private readonly direction: number,
  ) {}

  seal(plaintext: Uint8Array): Promise<Bytes> {
    const run = this.chain.then(async () => {
      const n = this.counter++;
      const sealed = new Uint8Array(
        await crypto.subtle.encrypt(
          { name: "AES-GCM", iv: frameNonce(this.direction, n), additionalData: frameAad(this.direction, n), tagLength: 128 },
          this.key,
          plaintext as Bytes,
        ),
      );
      return concat(new Uint8Array([3]), be64(n), sealed);
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  // The plaintext of one frame, or an E2EError naming why it does not open.
  open(frame: Uint8Array): Promise<Bytes> {
    const run = this.chain.then(async () => {
      if (frame.length < 26) throw new E2EError("frame too short", true);
      if (frame[0] !== 3) throw new E2EError(`unexpected frame type ${frame[0]}`, true);
      const n = new DataView(frame.buffer, frame.byteOffset + 1, 8).getBigUint64(0);
      if (n !== this.counter) throw new E2EError(`frame counter ${n}, expected ${this.counter}`, true);
      let plain: Bytes;
      try {
        plain = new Uint8Array(
          await crypto.subtle.decrypt(
            { name: "AES-GCM", iv: frameNonce(this.direction, n), additionalData: frameAad(this.direction, n), tagLength: 128 },
            this.key,
            frame.slice(9) as Bytes,
          ),
        );
      } catch {
        throw new E2EError("frame does not open (wrong key, or altered)", true);
      }
      this.counter++;
      return plain;
    });
    this.chain = run.catch(() => undefined);
    return run;
  }
}

export type Handshake = { hello: Bytes; finish: (answer: Uint8Array) => Promise<{ seal: FrameCipher; open: FrameCipher }> };

// The client's half of the handshake: the 82-byte hello, and the checks of the box's answer
// against the key pinned at pairing.
export async function startHandshake(boxId: string, boxKey: string): Promise<Handshake> {
  const eph = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  const clientPoint = new Uint8Array(await crypto.subtle.exportKey("raw", eph.publicKey));
  const clientNonce = randomBytes(16);
  const hello = concat(new Uint8Array([1]), clientPoint, clientNonce);
  const finish = async (answer: Uint8Array) => {
    const pinned = decodeBoxKey(boxKey);
    if (!pinned || !(await boxKeyMatchesId(boxKey, boxId))) throw new E2EError("The box key does not match the box id.", true);
    if (answer.length !== 146 || answer[0] !== 2) throw new E2EError("The answer is not a handshake.", true);
    const boxPoint = answer.slice(1, 66);
    const boxNonce = answer.slice(66, 82);
    const signature = answer.slice(82);
    const verifier = await crypto.subtle.importKey("raw", pinned, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
    const signed = transcript(boxId, clientPoint, clientNonce, boxPoint, boxNonce);
    if (!(await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, verifier, signature, signed)))
      throw new E2EError(
        "The answer is not signed by the box this link was made for: a relay, or someone else, is in the middle. Nothing was sent.",
        true,
      );
    let peer: CryptoKey;
    try {
      peer = await crypto.subtle.importKey("raw", boxPoint, { name: "ECDH", namedCurve: "P-256" }, false, []);
    } catch {
      throw new E2EError("The box's key is not a point on the curve.", true);
    }
    const shared = new Uint8Array(await crypto.subtle.deriveBits({ name: "ECDH", public: peer }, eph.privateKey, 256));
    const [toBox, toClient] = await deriveKeys(shared, clientNonce, boxNonce);
    return { seal: new FrameCipher(toBox, TO_BOX), open: new FrameCipher(toClient, TO_CLIENT) };
  };
  return { hello, finish };
}

function relayUrl(boxId: string): string {
  return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/c/" + boxId;
}

function relayWord(text: string): string {
  try {
    const v: unknown = JSON.parse(text);
    if (typeof v === "object" && v !== null && typeof (v as Record<string, unknown>).type === "string")
      return (v as Record<string, string>).type;
  } catch {
    // A bare word.
  }
  return text.trim();
}

// Opens a sealed channel to the box through the relay; resolves once the handshake checked out.
export function openSealedChannel(boxId: string, boxKey: string, accountToken: () => Promise<string>): Promise<Transport> {
  return new Promise((resolve, reject) => {
    if (!isBoxId(boxId)) return reject(new E2EError("that is not a box id", true));
    if (!decodeBoxKey(boxKey)) return reject(new E2EError("the pinned box key is not a P-256 point", true));
    const ws = new WebSocket(relayUrl(boxId));
    ws.binaryType = "arraybuffer";
    let phase: "dialing" | "handshake" | "verifying" | "sealed" | "closed" = "dialing";
    let handshake: Handshake | null = null;
    let ciphers: { seal: FrameCipher; open: FrameCipher } | null = null;
    const waiting: Uint8Array[] = [];
    // Frames open in arrival order, and the close is told only after the frames before it.
    let inbound: Promise<unknown> = Promise.resolve();
    const transport = new TransportPort(
      (text) => {
        if (phase !== "sealed" || !ciphers) throw new Error("the channel is not open");
        ciphers.seal.seal(concat(utf8("T"), utf8(text))).then(
          (frame) => {
            if (ws.readyState === WebSocket.OPEN) ws.send(frame);
          },
          () => finish(4003, "sealing failed"),
        );
      },
      (code, reason) => finish(code === 1005 || code === 1006 ? 1000 : code, reason),
    );

    const timer = setTimeout(() => {
      if (phase !== "sealed") finish(4000, "the relay or the machine did not answer in time");
    }, OPEN_LIMIT_MS);

    // Ends the channel once: before it was open the opening fails with the reason.
    function finish(code: number, reason: string, sealing = false) {
      if (phase === "closed") return;
      const wasOpen = phase === "sealed";
      phase = "closed";
      clearTimeout(timer);
      try {
        ws.close(code, reason.slice(0, 100));
      } catch {
        ws.close();
      }
      if (!wasOpen) reject(new E2EError(reason || RELAY_CLOSE_TEXTS[code] || `closed (${code})`, sealing));
      else transport.closed(code, reason);
    }

    async function onBinary(bytes: Uint8Array) {
      if (phase === "handshake" && handshake) {
        phase = "verifying";
        try {
          ciphers = await handshake.finish(bytes);
        } catch (e) {
          return finish(4003, e instanceof Error ? e.message : String(e), true);
        }
        if (phase !== "verifying") return;
        phase = "sealed";
        clearTimeout(timer);
        resolve(transport);
        for (const b of waiting.splice(0)) inbound = inbound.then(() => openOne(b));
        return;
      }
      if (phase === "verifying") waiting.push(bytes);
      else if (phase === "sealed") inbound = inbound.then(() => openOne(bytes));
    }

    async function openOne(bytes: Uint8Array) {
      let plain: Uint8Array;
      try {
        plain = await ciphers!.open.open(bytes);
      } catch (e) {
        return finish(4003, e instanceof Error ? e.message : String(e), true);
      }
      if (phase !== "sealed") return;
      if (plain.length === 0) return finish(4003, "empty plaintext", true);
      if (plain[0] === 0x42) return; // Bytes: the client protocol has no use for them.
      if (plain[0] !== 0x54) return finish(4003, "unknown plaintext kind", true);
      let text: string;
      try {
        text = new TextDecoder("utf-8", { fatal: true }).decode(plain.slice(1));
      } catch {
        return finish(4003, "text frame is not UTF-8", true);
      }
      transport.deliver(text);
    }

    ws.onopen = async () => {
      let token: string;
      try {
        token = await accountToken();
      } catch (e) {
        return finish(4001, e instanceof Error ? e.message : String(e));
      }
      if (phase === "dialing") ws.send(JSON.stringify({ type: "client-hello", jwt: token }));
    };
    ws.onmessage = async (e) => {
      if (phase === "closed") return;
      if (typeof e.data !== "string") return void onBinary(new Uint8Array(e.data as ArrayBuffer));
      // While the answer is checked the channel is not sealed yet: such text is ignored.
      if (phase === "sealed") return finish(4003, "the relay sent text inside the sealed channel", true);
      const word = relayWord(e.data);
      if (word === "box-offline") return finish(4004, RELAY_CLOSE_TEXTS[4004]);
      if (word === "ready" && phase === "dialing") {
        phase = "handshake";
        try {
          handshake = await startHandshake(boxId, boxKey);
        } catch (err) {
          return finish(4003, err instanceof Error ? err.message : String(err), true);
        }
        if (phase === "handshake") ws.send(handshake.hello);
      }
    };
    ws.onclose = (e) => {
      if (phase === "closed") return;
      if (phase !== "sealed") {
        phase = "closed";
        clearTimeout(timer);
        return reject(new E2EError(e.reason || RELAY_CLOSE_TEXTS[e.code] || `closed (${e.code})`));
      }
      void inbound.then(() => {
        if (phase === "closed") return;
        phase = "closed";
        transport.closed(e.code, e.reason);
      });
    };
  });
}

// The account token for the relay: empty when this browser holds no account for its issuer.
async function relayToken(issuer: string | null): Promise<string> {
  if (!issuer || !(await hasAccountFor(issuer))) return "";
  return shortToken(issuer);
}

export function openRelayTransport(identity: Identity, issuer: string | null): Promise<Transport> {
  return openSealedChannel(identity.boxId, identity.boxKey, () => relayToken(issuer));
}

function relayOpenFailure(e: unknown): PairFailure {
  if (e instanceof E2EError && e.sealing) return new PairFailure("bad", e.message);
  const message = e instanceof Error ? e.message : "";
  if (/relay|machine|account/i.test(message)) return new PairFailure("network", message);
  return new PairFailure("network", "Could not reach the machine.");
}

function equalText(a: string, b: string): boolean {
  return constantTimeEqual(utf8(a), utf8(b));
}

// Pairing through the relay: the pair frame goes over the sealed channel to the box the link
// named, and only that box's answer counts.
export async function pairThroughRelay(
  offer: PairOffer,
  typedCode: string,
  typedName: string,
  userAgent: string,
  issuer: string | null,
): Promise<Identity> {
  const code = normaliseCode(typedCode);
  if (!code) throw new PairFailure("bad", CODE_HINT);
  const key = await makeDeviceKey();
  let account = "";
  try {
    account = await relayToken(issuer);
  } catch {
    account = "";
  }
  const name = typedName.trim() || defaultDeviceName(userAgent);
  let channel: Transport;
  try {
    channel = await openSealedChannel(offer.boxId, offer.boxKey, async () => account);
  } catch (e) {
    throw relayOpenFailure(e);
  }
  const answer = await new Promise<Received<PairResult>>((resolve, reject) => {
    let paired: Received<PairResult> | null = null;
    const timer = setTimeout(() => {
      channel.onclose = null;
      channel.close(1000, "bye");
      reject(new PairFailure("network", "The machine did not answer."));
    }, PAIR_LIMIT_MS);
    const fail = (f: PairFailure) => {
      clearTimeout(timer);
      channel.onclose = null;
      channel.close(1000, "bye");
      reject(f);
    };
    channel.onclose = () => {
      clearTimeout(timer);
      if (paired) resolve(paired);
      else reject(new PairFailure("network", "The connection closed before the machine answered."));
    };
    channel.onmessage = (text) => {
      const frame = readServerFrame(text);
      if (!frame) return;
      if (frame.type === "hello") {
        const pair: { type: "pair" } & PairFrame = { type: "pair", code, name, kind: "web", publicKey: key.publicKey };
        if (account) pair.account = account;
        try {
          channel.send(JSON.stringify(pair));
        } catch {
          fail(new PairFailure("network", "Could not reach the machine."));
        }
      } else if (frame.type === "paired") {
        paired = frame;
      } else if (frame.type === "error") {
        const { error } = frame as Received<ErrorFrame>;
        const err = (typeof error === "object" && error) as Unchecked<ErrorBody> | false;
        const codeWord = err ? err.code : undefined;
        const message = err && typeof err.message === "string" ? err.message : "";
        if (codeWord === "rate_limited") {
          const m = /try again in (\d+) s/.exec(message);
          fail(new PairFailure("locked", "Too many tries.", m ? Number(m[1]) : null));
        } else if (codeWord === "bad_request") {
          fail(new PairFailure("bad", "The machine did not accept this request."));
        } else {
          fail(new PairFailure("refused", CODE_DID_NOT_WORK));
        }
      }
    };
  });
  const device = answer.device;
  const boxId = answer.boxId;
  const boxKey = answer.boxKey;
  if (typeof device !== "string" || typeof boxId !== "string" || typeof boxKey !== "string")
    throw new PairFailure("bad", "The machine answered in a way this page does not understand.");
  if (!equalText(boxId, offer.boxId) || !equalText(boxKey, offer.boxKey))
    throw new PairFailure("refused", "The machine that answered is not the one the link was made for.");
  const scope = Array.isArray(answer.scope) ? answer.scope.filter((s): s is string => typeof s === "string") : [];
  return {
    v: 1,
    mode: "relay",
    deviceId: device,
    boxId: offer.boxId,
    boxKey: offer.boxKey,
    scope,
    name,
    publicKey: key.publicKey,
    privateKey: key.privateKey,
    pairedAt: Date.now(),
  };
}

