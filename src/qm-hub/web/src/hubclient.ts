// The client protocol engine: signs in with the device key, keeps the connection alive, runs
// calls with time limits and idempotency keys, and reconnects with back-off when it drops.
import { base64urlEncode, randomId, utf8 } from "./encoding";
import type {
  AccountInfo,
  ByeFrame,
  CallFrame,
  ConnectFrame,
  ConnectedFrame,
  ErrorBody,
  ErrorFrame,
  EventFrame,
  HelloFrame,
  HubInfo,
  OpArgs,
  PongFrame,
  ResultFrame,
} from "./protocol.gen";
import type { Identity } from "./storage";
import type { OpenTransport, Transport } from "./transport";
import type { Received, Unchecked } from "./wire";

export type ConnStatus = "idle" | "connecting" | "reconnecting" | "online" | "stopped" | "revoked";

export type ConnState = {
  status: ConnStatus;
  scope: string[];
  via: string | null;
  deviceName: string | null;
  epoch: string | null;
  resumed: string | null;
  cut: boolean;
  authFailures: number;
  attempt: number;
  retryAt: number | null;
  lastError: string | null;
  skew: number;
};

export class HubError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

const PING_EVERY_MS = 25000;
const PONG_WAIT_MS = 12000;
const HANDSHAKE_LIMIT_MS = 10000;
const CALL_LIMIT_MS = 30000;
const ONLINE_WAIT_MS = 6000;
const DELAYS_MS = [500, 1000, 2000, 4000, 8000, 15000, 30000];

export const KEYED_OPERATIONS = new Set([
  "conversation.new",
  "conversation.bind",
  "conversation.close",
  "message.send",
  "approval.answer",
  "mode.set",
  "stop",
  "device.revoke",
  "device.narrow",
]);

const SERVER_TYPES = new Set(["hello", "paired", "connected", "event", "gap", "result", "pong", "error", "bye"]);

export type ServerFrame = { type: string } & Record<string, unknown>;

// A hub frame, or null for anything else (which is ignored).
export function readServerFrame(text: string): ServerFrame | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const type = (v as Record<string, unknown>).type;
  return typeof type === "string" && SERVER_TYPES.has(type) ? (v as ServerFrame) : null;
}

// The text a device signs to sign in; the hub checks exactly these four lines.
export function connectText(boxId: string, nonce: string, deviceId: string): string {
  return `qm-hub/1 connect\n${boxId}\n${nonce}\n${deviceId}`;
}

export async function signText(key: CryptoKey, text: string): Promise<string> {
  const sig = await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key, utf8(text));
  return base64urlEncode(new Uint8Array(sig));
}

// "the connection dropped" → "The connection dropped."
export function sentence(reason: string): string {
  const s = reason.charAt(0).toUpperCase() + reason.slice(1);
  return /[.!?]$/.test(s) ? s : s + ".";
}

export function retryDelay(attempt: number, cut: boolean, authFailures: number, random: number): number {
  let delay = DELAYS_MS[Math.min(Math.max(attempt - 1, 0), DELAYS_MS.length - 1)];
  if (cut) delay = Math.max(delay, 5000);
  if (authFailures > 0) delay = Math.max(delay, Math.min(3000 * authFailures, 60000));
  return Math.round(delay * (0.8 + 0.4 * random));
}

type Call = {
  id: string;
  frame: { type: "call" } & CallFrame;
  keyed: boolean;
  sends: number;
  timer: ReturnType<typeof setTimeout>;
  resolve: (v: unknown) => void;
  reject: (e: HubError) => void;
};

export type HubClientDeps = {
  identity: Identity;
  open: OpenTransport;
  // The short account token, when the hub requires the owner's account.
  accountToken: (issuer: string | null) => Promise<string>;
  random?: () => number;
};

type Attempt = { connected: boolean; remembered: string | null; bye: string | null };

export class HubClient {
  private state: ConnState = {
    status: "idle",
    scope: [],
    via: null,
    deviceName: null,
    epoch: null,
    resumed: null,
    cut: false,
    authFailures: 0,
    attempt: 0,
    retryAt: null,
    lastError: null,
    skew: 0,
  };
  private gen = 0;
  private transport: Transport | null = null;
  private attemptInfo: Attempt = { connected: false, remembered: null, bye: null };
  private everOnline = false;
  private lastSeq: number | null = null;
  private pending = new Map<string, Call>();
  private resend: Call[] = [];
  private onlineWaiters = new Set<() => void>();
  private handshakeTimer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private pongTimer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();
  private connectedListeners = new Set<(frame: ServerFrame) => void>();
  private gapListeners = new Set<(frame: ServerFrame) => void>();
  private eventListeners = new Set<(frame: ServerFrame) => void>();

  constructor(private readonly deps: HubClientDeps) {}

  getState = (): ConnState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  onConnected(fn: (frame: ServerFrame) => void): () => void {
    this.connectedListeners.add(fn);
    return () => this.connectedListeners.delete(fn);
  }
  onGap(fn: (frame: ServerFrame) => void): () => void {
    this.gapListeners.add(fn);
    return () => this.gapListeners.delete(fn);
  }
  onEvent(fn: (frame: ServerFrame) => void): () => void {
    this.eventListeners.add(fn);
    return () => this.eventListeners.delete(fn);
  }

  get seq(): number | null {
    return this.lastSeq;
  }

  resetSeq(seq: number): void {
    this.lastSeq = seq;
  }

  start(): void {
    if (this.state.status !== "idle") return;
    void this.connect();
  }

  stop(): void {
    if (this.final()) return;
    this.shutDown("stopped", "Disconnected.", null);
  }

  // Reconnect at once while waiting to, or check the line while online.
  nudge(): void {
    if (this.state.status === "reconnecting" && this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
      void this.connect();
    } else if (this.state.status === "online") {
      this.ping();
    }
  }

  /** Runs one operation; its arguments have the type the hub's field tables give that operation. */
  async call<K extends keyof OpArgs & string>(
    op: K,
    args: OpArgs[K] = {} as OpArgs[K],
    key?: string,
    limitMs = CALL_LIMIT_MS,
  ): Promise<unknown> {
    if (this.state.status !== "online" && !(await this.waitOnline(ONLINE_WAIT_MS)))
      throw new HubError("unavailable", "Not connected to the machine.");
    const idempotencyKey = key ?? (KEYED_OPERATIONS.has(op) ? randomId() : undefined);
    const id = randomId();
    const frame: { type: "call" } & CallFrame = { type: "call", id, op, args };
    if (idempotencyKey) frame.idempotencyKey = idempotencyKey;
    return new Promise((resolve, reject) => {
      const call: Call = {
        id,
        frame,
        keyed: idempotencyKey !== undefined,
        sends: 0,
        resolve,
        reject,
        timer: setTimeout(() => this.failCall(call, "The machine did not answer in time."), limitMs),
      };
      this.sendCall(call);
    });
  }

  private final(): boolean {
    return this.state.status === "stopped" || this.state.status === "revoked";
  }

  private set(change: Partial<ConnState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of [...this.listeners]) fn();
  }

  private waitOnline(ms: number): Promise<boolean> {
    if (this.final()) return Promise.resolve(false);
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.onlineWaiters.delete(done);
        resolve(this.state.status === "online");
      };
      const timer = setTimeout(done, ms);
      this.onlineWaiters.add(done);
    });
  }

  private releaseWaiters(): void {
    for (const fn of [...this.onlineWaiters]) fn();
  }

  private failCall(call: Call, message: string, code = "unavailable"): void {
    clearTimeout(call.timer);
    this.pending.delete(call.id);
    this.resend = this.resend.filter((c) => c !== call);
    call.reject(new HubError(code, message));
  }

  private sendCall(call: Call): void {
    const t = this.transport;
    if (this.state.status === "online" && t) {
      try {
        t.send(JSON.stringify(call.frame));
        call.sends++;
        this.pending.set(call.id, call);
        return;
      } catch {
        if (call.keyed && call.sends < 2) {
          call.sends++;
          this.resend.push(call);
        } else {
          this.failCall(call, "The connection dropped.");
        }
        return;
      }
    }
    if (call.keyed) this.resend.push(call);
    else this.failCall(call, "Not connected to the machine.");
  }

  private clearTimers(): void {
    for (const t of [this.handshakeTimer, this.retryTimer, this.pongTimer]) if (t !== null) clearTimeout(t);
    if (this.pingTimer !== null) clearInterval(this.pingTimer);
    this.handshakeTimer = this.retryTimer = this.pongTimer = this.pingTimer = null;
  }

  private dropTransport(code = 1000, reason = "bye"): void {
    const t = this.transport;
    this.transport = null;
    if (!t) return;
    t.onmessage = null;
    t.onclose = null;
    try {
      t.close(code, reason);
    } catch {
      // Already gone.
    }
  }

  private shutDown(status: "stopped" | "revoked", callText: string, lastError: string | null): void {
    this.gen++;
    this.clearTimers();
    this.dropTransport(1000, "bye");
    for (const call of [...this.pending.values(), ...this.resend]) this.failCall(call, callText);
    this.set({ status, retryAt: null, lastError: lastError ?? this.state.lastError });
    this.releaseWaiters();
  }

  private async connect(): Promise<void> {
    if (this.final()) return;
    const gen = ++this.gen;
    this.attemptInfo = { connected: false, remembered: null, bye: null };
    this.set({ status: this.everOnline ? "reconnecting" : "connecting", retryAt: null });
    let t: Transport;
    try {
      t = await this.deps.open();
    } catch (e) {
      if (gen === this.gen) this.lost(gen, e instanceof Error ? e.message : String(e));
      return;
    }
    if (gen !== this.gen) {
      t.close(1000, "bye");
      return;
    }
    this.transport = t;
    t.onmessage = (text) => {
      if (gen === this.gen) void this.onText(gen, text);
    };
    t.onclose = (e) => {
      if (gen !== this.gen) return;
      const a = this.attemptInfo;
      this.lost(gen, a.bye ?? (a.connected ? "the connection dropped" : (a.remembered ?? `closed (${e.code})`)));
    };
    this.handshakeTimer = setTimeout(() => {
      if (gen === this.gen && !this.attemptInfo.connected) this.lost(gen, "the machine did not answer in time");
    }, HANDSHAKE_LIMIT_MS);
  }

  private async onText(gen: number, text: string): Promise<void> {
    const frame = readServerFrame(text);
    if (!frame) return;
    const a = this.attemptInfo;
    switch (frame.type) {
      case "hello":
        if (!a.connected) await this.onHello(gen, frame);
        return;
      case "connected":
        if (!a.connected) this.onConnectedFrame(frame);
        return;
      case "bye": {
        // The hub's farewell names why; the connection ends with it.
        const { reason } = frame as Received<ByeFrame>;
        a.bye = typeof reason === "string" ? reason : "closed";
        this.lost(gen, a.bye);
        return;
      }
      case "error": {
        const { error } = frame as Received<ErrorFrame>;
        const err = (typeof error === "object" && error) as Unchecked<ErrorBody> | false;
        const code = err && typeof err.code === "string" ? err.code : "";
        const message = err && typeof err.message === "string" ? err.message : "the machine refused";
        if (!a.connected) a.remembered ??= code === "unauthorized" ? "unauthorized" : message;
        else this.set({ lastError: sentence(message) });
        return;
      }
    }
    if (!a.connected) return;
    switch (frame.type) {
      case "event": {
        const { seq } = frame as Received<EventFrame>;
        if (typeof seq === "number" && (this.lastSeq === null || seq > this.lastSeq)) this.lastSeq = seq;
        for (const fn of [...this.eventListeners]) fn(frame);
        return;
      }
      case "gap":
        for (const fn of [...this.gapListeners]) fn(frame);
        return;
      case "result":
        this.onResult(frame);
        return;
      case "pong": {
        if (this.pongTimer !== null) clearTimeout(this.pongTimer);
        this.pongTimer = null;
        const { ts } = frame as Received<PongFrame>;
        if (typeof ts === "number") this.set({ skew: ts - Date.now() });
        return;
      }
    }
  }

  private async onHello(gen: number, hello: Received<HelloFrame>): Promise<void> {
    const id = this.deps.identity;
    if (hello.protocol !== 1) return this.lost(gen, "this page and the machine speak different versions");
    const server = (typeof hello.server === "object" && hello.server) as Unchecked<HubInfo> | false;
    if (!server || server.boxId !== id.boxId) {
      this.shutDown("stopped", "Disconnected.", "This is not the machine this browser was paired with.");
      return;
    }
    const nonce = typeof hello.nonce === "string" ? hello.nonce : "";
    const account = (typeof hello.account === "object" && hello.account) as Unchecked<AccountInfo> | false;
    let token: string | null = null;
    if (account && account.mode === "required") {
      try {
        token = await this.deps.accountToken(typeof account.issuer === "string" ? account.issuer : null);
      } catch {
        if (gen === this.gen) this.lost(gen, "sign in to your account first");
        return;
      }
    }
    let signature: string;
    try {
      signature = await signText(id.privateKey, connectText(id.boxId, nonce, id.deviceId));
    } catch (e) {
      if (gen === this.gen) this.lost(gen, e instanceof Error ? e.message : "could not sign in");
      return;
    }
    if (gen !== this.gen || !this.transport) return;
    const connect: { type: "connect" } & Omit<ConnectFrame, "account" | "lastSeq" | "epoch"> &
      Partial<Pick<ConnectFrame, "account" | "lastSeq" | "epoch">> = {
      type: "connect",
      protocol: 1,
      client: { name: "qm-web", version: "0.1.0", kind: "web" },
      device: id.deviceId,
      signature,
    };
    if (token) connect.account = token;
    if (this.lastSeq !== null && this.state.epoch !== null) {
      connect.lastSeq = this.lastSeq;
      connect.epoch = this.state.epoch;
    }
    try {
      this.transport.send(JSON.stringify(connect));
    } catch {
      this.lost(gen, "the connection dropped");
    }
  }

  private onConnectedFrame(frame: Received<ConnectedFrame>): void {
    this.attemptInfo.connected = true;
    this.everOnline = true;
    if (this.handshakeTimer !== null) clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    const head = typeof frame.head === "number" ? frame.head : 0;
    if (this.lastSeq === null || frame.resumed === "gap") this.lastSeq = head;
    const text = (v: unknown) => (typeof v === "string" ? v : null);
    this.set({
      status: "online",
      scope: Array.isArray(frame.scope) ? frame.scope.filter((s): s is string => typeof s === "string") : [],
      via: text(frame.via),
      deviceName: text(frame.deviceName),
      epoch: text(frame.epoch),
      resumed: text(frame.resumed),
      cut: false,
      authFailures: 0,
      attempt: 0,
      retryAt: null,
      lastError: null,
    });
    this.pingTimer = setInterval(() => this.ping(), PING_EVERY_MS);
    const queued = this.resend;
    this.resend = [];
    for (const call of queued) this.sendCall(call);
    for (const fn of [...this.connectedListeners]) fn(frame);
    this.releaseWaiters();
  }

  private onResult(frame: Received<ResultFrame>): void {
    const call = typeof frame.id === "string" ? this.pending.get(frame.id) : undefined;
    if (!call) return;
    clearTimeout(call.timer);
    this.pending.delete(call.id);
    if (frame.ok === true) {
      call.resolve(frame.result);
      return;
    }
    const err = (typeof frame.error === "object" && frame.error) as Unchecked<ErrorBody> | false;
    call.reject(
      new HubError(
        err && typeof err.code === "string" ? err.code : "internal",
        err && typeof err.message === "string" && err.message ? err.message : "The machine refused.",
      ),
    );
  }

  private ping(): void {
    const t = this.transport;
    if (!t || this.state.status !== "online") return;
    const gen = this.gen;
    try {
      t.send(JSON.stringify({ type: "ping", id: randomId() }));
    } catch {
      this.lost(gen, "the connection dropped");
      return;
    }
    // Measured from the oldest ping still unanswered.
    if (this.pongTimer === null)
      this.pongTimer = setTimeout(() => {
        if (gen !== this.gen) return;
        this.dropTransport(4000, "no pong");
        this.lost(gen, "the connection dropped");
      }, PONG_WAIT_MS);
  }

  private lost(gen: number, reason: string): void {
    if (gen !== this.gen || this.final()) return;
    // Every waiting call learns of a revocation as such, not as a dropped line.
    if (reason === "revoked") {
      this.shutDown("revoked", "This device was revoked.", "This device was revoked.");
      return;
    }
    this.gen++;
    this.clearTimers();
    this.dropTransport();
    for (const call of [...this.pending.values()]) {
      this.pending.delete(call.id);
      if (call.keyed && call.sends < 2) this.resend.push(call);
      else this.failCall(call, "The connection dropped before the machine answered.");
    }
    const cut = reason === "remote access was cut" || this.state.cut;
    const auth = reason === "unauthorized" || reason === "sign in to your account first";
    const authFailures = this.state.authFailures + (auth ? 1 : 0);
    const attempt = this.state.attempt + 1;
    const delay = retryDelay(attempt, cut, authFailures, (this.deps.random ?? Math.random)());
    const lastError = cut
      ? "Remote access to this machine is cut."
      : auth
        ? "The machine did not accept the sign-in."
        : sentence(reason);
    this.set({ status: "reconnecting", cut, authFailures, attempt, retryAt: Date.now() + delay, lastError });
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      void this.connect();
    }, delay);
  }
}
