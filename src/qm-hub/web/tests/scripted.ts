// A scripted hub on the far side of a fake transport: it greets, signs the page in when asked, and
// leaves every call waiting until the test answers it.
import { base64urlDecode } from "../src/encoding";
import { HubClient } from "../src/hubclient";
import { makeDeviceKey } from "../src/pairing";
import type { ApprovalInfo } from "../src/protocol.gen";
import type { Identity } from "../src/storage";
import type { Transport } from "../src/transport";

export class FakeTransport implements Transport {
  sent: Record<string, unknown>[] = [];
  closed: { code: number; reason: string } | null = null;
  broken = false;
  onmessage: ((text: string) => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  send(text: string) {
    if (this.broken) throw new Error("gone");
    this.sent.push(JSON.parse(text));
  }
  close(code = 1000, reason = "") {
    this.closed = { code, reason };
  }
  frame(obj: unknown) {
    this.onmessage?.(JSON.stringify(obj));
  }
  drop(code = 1006) {
    this.onclose?.({ code, reason: "" });
  }
  ofType(type: string) {
    return this.sent.filter((f) => f.type === type);
  }
}

// Real crypto runs on Node's thread pool, so waiting is by turns of the real event loop, for as
// long as a busy machine may need.
export async function until(cond: () => boolean, what = "condition"): Promise<void> {
  const end = performance.now() + 30000;
  while (performance.now() < end) {
    if (cond()) return;
    await new Promise((r) => setImmediate(r));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Lets promise chains that need no crypto settle.
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

export const BOX = "abcdefghijklmnop";

export const hello = (over: Record<string, unknown> = {}) => ({
  type: "hello",
  protocol: 1,
  nonce: "n0nce-n0nce-n0nce-n0nce-n0nce-n0nce-n0nce12",
  server: { name: "qm-hub", version: "0.1.0", boxId: BOX },
  epoch: "e1",
  account: { mode: "off" },
  ...over,
});

// A pending tier-2 approval as the hub lists it.
export const pendingApproval = (id: string, conversation: string, over: Partial<ApprovalInfo> = {}): ApprovalInfo => ({
  id,
  conversation,
  tier: 2,
  source: "claude",
  summary: `do ${id}`,
  hash: `h-${id}`,
  requester: "claude",
  tainted: false,
  created: 100,
  expires: 100000,
  state: "pending",
  ...over,
});

export const connected = (over: Record<string, unknown> = {}) => ({
  type: "connected",
  protocol: 1,
  epoch: "e1",
  head: 10,
  resumed: "live",
  scope: ["read", "chat"],
  via: "loopback",
  device: "d_1",
  deviceName: "Laptop",
  ...over,
});

export async function makeIdentity(mode: "hub" | "relay" = "hub"): Promise<Identity> {
  const key = await makeDeviceKey();
  return { v: 1, mode, deviceId: "d_1", boxId: BOX, boxKey: "", scope: [], name: "Laptop", ...key, pairedAt: 0 };
}

// Whether a base64url signature is the device key's over `text`.
export async function signedByDevice(identity: Identity, signature: unknown, text: string): Promise<boolean> {
  const pub = await crypto.subtle.importKey(
    "raw",
    base64urlDecode(identity.publicKey)!,
    { name: "ECDSA", namedCurve: "P-256" },
    false,
    ["verify"],
  );
  const sig = base64urlDecode(String(signature));
  if (!sig || sig.length !== 64) return false;
  return crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, pub, sig, new TextEncoder().encode(text));
}

export type CallFrameSent = { type: "call"; id: string; op: string; args: Record<string, unknown>; idempotencyKey?: string };

export class ScriptedHub {
  transports: FakeTransport[] = [];
  client: HubClient;
  private answered = new Set<string>();

  constructor(identity: Identity) {
    this.client = new HubClient({
      identity,
      open: async () => {
        const t = new FakeTransport();
        this.transports.push(t);
        return t;
      },
      accountToken: async () => "token",
      random: () => 0.5,
    });
  }

  get transport(): FakeTransport {
    return this.transports[this.transports.length - 1];
  }

  // Greets on transport `index` and answers the connect frame with `over`.
  async signIn(index: number, over: Record<string, unknown> = {}): Promise<FakeTransport> {
    await until(() => this.transports.length > index, "a transport");
    const t = this.transports[index];
    t.frame(hello());
    await until(() => t.ofType("connect").length > 0, "connect");
    t.frame(connected(over));
    return t;
  }

  // Calls (of one operation) not answered yet on the current transport; those of a dropped one
  // can no longer be answered.
  waiting(op?: string): CallFrameSent[] {
    const sent = (this.transport?.ofType("call") ?? []) as unknown as CallFrameSent[];
    return sent.filter((f) => (op === undefined || f.op === op) && !this.answered.has(f.id));
  }

  calls(op: string): CallFrameSent[] {
    return this.transports.flatMap((t) => (t.ofType("call") as unknown as CallFrameSent[]).filter((f) => f.op === op));
  }

  async next(op: string): Promise<CallFrameSent> {
    await until(() => this.waiting(op).length > 0, `a ${op} call`);
    return this.waiting(op)[0];
  }

  reply(call: CallFrameSent, result: unknown): void {
    this.answered.add(call.id);
    this.transport.frame({ type: "result", id: call.id, ok: true, result });
  }

  refuse(call: CallFrameSent, code: string, message: string): void {
    this.answered.add(call.id);
    this.transport.frame({ type: "result", id: call.id, ok: false, error: { code, message } });
  }

  // Answers the next call of `op` with `result`.
  async answer(op: string, result: unknown): Promise<CallFrameSent> {
    const call = await this.next(op);
    this.reply(call, result);
    return call;
  }

  event(seq: number, kind: string, data: unknown, conversation?: string): void {
    const f: Record<string, unknown> = { type: "event", seq, ts: 1000 + seq, kind, data };
    if (conversation !== undefined) f.conversation = conversation;
    this.transport.frame(f);
  }
}
