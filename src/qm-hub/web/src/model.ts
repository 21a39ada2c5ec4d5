// The live model: what the owner sees of the machine, built from a snapshot and kept current by
// the event stream of one HubClient. Screens read its state and call its operations.
import { base36Suffix } from "./encoding";
import {
  downloadFile,
  FileError,
  fetchFile,
  INLINE_IMAGE_TYPES,
  RELAY_FILES_TEXT,
  saveWithLink,
  uploadFile,
  type FileDeps,
  type UploadFile,
} from "./files";
import { type ConnState, HubClient, HubError, type ServerFrame, signText } from "./hubclient";
import type {
  AlertEvent,
  ApprovalAnswerArgs,
  ApprovalAnsweredEvent,
  ApprovalInfo,
  AttachmentInfo,
  AuditTailArgs,
  AuditTailResult,
  ConversationInfo,
  ConversationNewArgs,
  DeviceListResult,
  MessageInfo,
  MessageSendArgs,
  ModeSetArgs,
  ModeSetResult,
  PaneListResult,
  PaneReadResult,
  SnapshotResult,
  StatusResult,
} from "./protocol.gen";
import type { Unchecked } from "./wire";
import type { Identity } from "./storage";

export type { ApprovalInfo, AttachmentInfo, ConversationInfo, MessageInfo } from "./protocol.gen";

/** "watch", "ask" or "trusted". */
export type AgentModeWord = ConversationInfo["mode"];

/** A reply being streamed: its conversation and the text so far. Keyed by the message id. */
export type Stream = { conversation: string; text: string };

/** An approval answered or expired while this page showed it. */
export type ResolvedApproval = {
  id: string;
  conversation: string | null;
  summary: string;
  /** "allowed", "denied" or "expired". */
  state: string;
  /** Who answered ("device:…", "owner", a chat account); null when it expired. */
  by: string | null;
  /** When it was resolved, milliseconds, on the hub's clock. */
  at: number;
};

/** One alert of the hub, newest first in `alerts`. */
export type Alert = { id: string; source: string; text: string; at: number };

/** Where a conversation's earlier messages stand. Absent: never asked for. */
export type HistoryState = "loading" | "loaded" | "error";

/** The closed conversations, loaded on demand. */
export type ClosedList =
  | { state: "idle" }
  | { state: "loading" }
  | { state: "loaded"; conversations: ConversationInfo[] }
  | { state: "error"; error: string };

export type ModelState = {
  /** The connection state of the HubClient. */
  conn: ConnState;
  /** A snapshot has arrived. */
  ready: boolean;
  /** The hub's box id from the last snapshot. */
  box: string | null;
  /** Every conversation known, by id (closed ones stay with state "closed"). */
  conversations: Record<string, ConversationInfo>;
  /** Messages by conversation, ordered by ts, unique by id. */
  messages: Record<string, MessageInfo[]>;
  /** History loading by conversation. */
  history: Record<string, HistoryState>;
  /** Replies being streamed, by message id. */
  streams: Record<string, Stream>;
  /** Pending approvals by id. */
  approvals: Record<string, ApprovalInfo>;
  /** Approvals answered or expired while shown, oldest first. */
  resolved: ResolvedApproval[];
  /** The link statuses of the chat channels, as the snapshot gives them. */
  channels: unknown;
  /** The hub's status from the last snapshot. */
  status: StatusResult | null;
  /** The data of the last "status" event. */
  lastStatus: Record<string, unknown> | null;
  /** Conversation id to the update time (ms) read up to; kept in "qm-read". */
  lastRead: Record<string, number>;
  /** At most 5, newest first. */
  alerts: Alert[];
  /** Grows when a device is paired or revoked: the devices screen reloads on it. */
  devicesRev: number;
  /** The conversation on screen. */
  active: string | null;
  /** The error of the last failed snapshot refresh; null once one succeeds. */
  refreshError: string | null;
  /** Closed conversations, newest 30. */
  closed: ClosedList;
  /** When trusted mode that this page turned on ends, by conversation (ms, browser clock). */
  trustedUntil: Record<string, number>;
};

/** What "qm-read" is kept in: the page's localStorage, or a stand-in in tests. */
export type ReadStore = { getItem(key: string): string | null; setItem(key: string, value: string): void };

export type HubModelDeps = {
  client: HubClient;
  identity: Identity;
  fetch?: typeof fetch;
  storage?: ReadStore | null;
  save?: (blob: Blob, name: string) => void;
};

export type NewConversation = {
  /** "claude" (default), "pane" or "ploverd". */
  target?: string;
  title?: string;
  /** The pane number, for a pane target. */
  pane?: number;
};

export type SendOptions = {
  /** Ids of uploaded files. */
  files?: string[];
  /** "forwarded" when the owner marks the words as not theirs. */
  trust?: string;
};

export type ModeResult = { mode: string; minutes?: number; pending?: boolean; message?: string };

const READ_KEY = "qm-read";
const MAX_ALERTS = 5;
const HISTORY_LIMIT = 200;
const CLOSED_SHOWN = 30;
const PANE_LINES = 80;

// Kinds whose effect is a replacement, so applying one again after a snapshot is harmless.
const REPLAYABLE = new Set([
  "conversation.created",
  "conversation.updated",
  "conversation.closed",
  "message.in",
  "message.out",
  "message.updated",
  "approval.asked",
  "approval.answered",
  "approval.expired",
]);

/** The text a device signs to allow a tier 3 action; the hub checks exactly these lines. */
export function approveText(boxId: string, id: string, hash: string): string {
  return `qm-hub/1 approve\n${boxId}\n${id}\n${hash}\nallow`;
}

// An object of the hub's, its keys read as the generated shape T names them.
function obj<T = Record<string, unknown>>(v: unknown): Unchecked<T> | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Unchecked<T>) : null;
}

function str(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function asConversation(v: unknown): ConversationInfo | null {
  const o = obj<ConversationInfo>(v);
  return o && typeof o.id === "string" && typeof o.state === "string" ? ({ ...o, updated: num(o.updated) } as ConversationInfo) : null;
}

function asMessage(v: unknown): MessageInfo | null {
  const o = obj<MessageInfo>(v);
  return o && typeof o.id === "string" && typeof o.conversation === "string" && typeof o.text === "string"
    ? ({ ...o, ts: num(o.ts) } as MessageInfo)
    : null;
}

function asApproval(v: unknown): ApprovalInfo | null {
  const o = obj<ApprovalInfo>(v);
  return o && typeof o.id === "string" && typeof o.hash === "string" ? ({ ...o, tier: num(o.tier), created: num(o.created) } as ApprovalInfo) : null;
}

function errorText(e: unknown, fallback: string): string {
  return e instanceof Error && e.message ? e.message : fallback;
}

// Messages by id, in ts order; a later copy of an id replaces the earlier one.
export function mergeMessages(list: readonly MessageInfo[], more: readonly MessageInfo[]): MessageInfo[] {
  const byId = new Map(list.map((m) => [m.id, m]));
  for (const m of more) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => a.ts - b.ts);
}

function readLastRead(storage: ReadStore | null): Record<string, number> {
  try {
    const v = obj(JSON.parse(storage?.getItem(READ_KEY) ?? "{}"));
    const out: Record<string, number> = {};
    for (const [k, t] of Object.entries(v ?? {})) if (typeof t === "number" && Number.isFinite(t)) out[k] = t;
    return out;
  } catch {
    return {};
  }
}

function defaultStorage(): ReadStore | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export class HubModel {
  private state: ModelState;
  private listeners = new Set<() => void>();
  private unsubscribe: (() => void)[] = [];
  private everConnected = false;
  private refreshing = false;
  private refreshAgain = false;
  private refreshHead: number | null = null;
  // A snapshot was asked for and none has landed since.
  private stale = false;
  // Events that arrive while a snapshot is on its way, applied again after it lands.
  private during: ServerFrame[] = [];
  private images = new Map<string, Promise<string>>();
  private readonly client: HubClient;
  private readonly identity: Identity;
  private readonly storage: ReadStore | null;
  private readonly files: FileDeps;

  constructor(deps: HubModelDeps) {
    this.client = deps.client;
    this.identity = deps.identity;
    this.storage = deps.storage === undefined ? defaultStorage() : deps.storage;
    const fetchFn = deps.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
    this.files = {
      ticket: (args) => this.client.call("file.ticket", args),
      fetch: fetchFn,
      save: deps.save ?? saveWithLink,
    };
    this.state = {
      conn: this.client.getState(),
      ready: false,
      box: null,
      conversations: {},
      messages: {},
      history: {},
      streams: {},
      approvals: {},
      resolved: [],
      channels: null,
      status: null,
      lastStatus: null,
      lastRead: readLastRead(this.storage),
      alerts: [],
      devicesRev: 0,
      active: null,
      refreshError: null,
      closed: { state: "idle" },
      trustedUntil: {},
    };
  }

  /** The current state; a new object after every change (for useSyncExternalStore). */
  getState = (): ModelState => this.state;

  /** Calls fn after every change; gives the function that stops it. */
  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  /** Starts listening to the client. Call once, before or after the client starts. */
  attach(): void {
    if (this.unsubscribe.length) return;
    this.unsubscribe = [
      this.client.subscribe(() => this.set({ conn: this.client.getState() })),
      this.client.onConnected((f) => this.onConnected(f)),
      this.client.onGap((f) => this.onGap(f)),
      this.client.onEvent((f) => this.onEvent(f)),
    ];
    this.set({ conn: this.client.getState() });
  }

  /** Stops listening; the client is left as it is. */
  detach(): void {
    for (const fn of this.unsubscribe) fn();
    this.unsubscribe = [];
  }

  /** Whether files can travel: not through the relay. */
  get filesAllowed(): boolean {
    return this.identity.mode !== "relay" && this.state.conn.via !== "relay";
  }

  private set(change: Partial<ModelState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of [...this.listeners]) fn();
  }

  private onConnected(frame: ServerFrame): void {
    const first = !this.everConnected;
    this.everConnected = true;
    // A replay brings only what came after the events held; when the last snapshot asked for
    // never landed, what is held is not the state to build on.
    if (first || frame.resumed !== "replay" || this.stale) void this.refresh();
  }

  private onGap(frame: ServerFrame): void {
    void this.refresh(typeof frame.head === "number" ? frame.head : Number.MAX_SAFE_INTEGER);
  }

  /** Fetches a snapshot and replaces the state with it. Never two at once: asked while one runs,
   *  one more runs after it, unless the one running was a gap's and its snapshot already reaches
   *  the gap's head (a resume that ends in a gap sends both a connected frame and a gap frame). */
  async refresh(head?: number): Promise<void> {
    this.stale = true;
    if (this.refreshing) {
      if (head === undefined) this.refreshAgain = true;
      else this.refreshHead = Math.max(this.refreshHead ?? 0, head);
      return;
    }
    this.refreshing = true;
    try {
      let again = true;
      while (again) {
        this.refreshAgain = false;
        this.refreshHead = null;
        this.during = [];
        const reached = await this.refreshOnce();
        const wanted = this.refreshHead as number | null;
        again = this.refreshAgain || (wanted !== null && (reached === null || reached < wanted));
      }
    } finally {
      this.refreshing = false;
      this.during = [];
    }
  }

  // The head of the snapshot that landed, or null when none did.
  private async refreshOnce(): Promise<number | null> {
    let snap: Unchecked<SnapshotResult>;
    try {
      const v = obj<SnapshotResult>(await this.client.call("snapshot", {}));
      if (!v) throw new HubError("internal", "The machine's snapshot was not understood.");
      snap = v;
    } catch (e) {
      this.set({ refreshError: errorText(e, "Could not fetch the machine's state.") });
      return null;
    }
    const head = num(snap.head);
    const conversations: Record<string, ConversationInfo> = {};
    for (const c of Array.isArray(snap.conversations) ? snap.conversations : []) {
      const conv = asConversation(c);
      if (conv) conversations[conv.id] = conv;
    }
    const approvals: Record<string, ApprovalInfo> = {};
    for (const a of Array.isArray(snap.approvals) ? snap.approvals : []) {
      const ap = asApproval(a);
      if (ap && (ap.state === undefined || ap.state === "pending")) approvals[ap.id] = ap;
    }
    const lastRead = { ...this.state.lastRead };
    for (const c of Object.values(conversations)) if (lastRead[c.id] === undefined) lastRead[c.id] = c.updated;
    const streams: Record<string, Stream> = {};
    for (const [id, s] of Object.entries(this.state.streams))
      if (conversations[s.conversation]?.state === "working") streams[id] = s;
    // Anything held may have missed events: only the conversation on screen is read again now,
    // the others when they are opened. A load under way stays; it asks after the snapshot.
    const active = this.state.active;
    const history: Record<string, HistoryState> = {};
    for (const [id, h] of Object.entries(this.state.history)) if (h === "loading") history[id] = h;
    this.stale = false;
    this.set({
      ready: true,
      refreshError: null,
      box: str(snap.box) ?? this.state.box,
      conversations,
      approvals,
      streams,
      history,
      channels: snap.channels ?? null,
      status: (obj<StatusResult>(snap.status) as StatusResult | null) ?? null,
    });
    this.saveLastRead(lastRead);
    let seq = head;
    for (const f of this.during) {
      const s = num(f.seq);
      if (s > head && REPLAYABLE.has(String(f.kind))) this.apply(f);
      seq = Math.max(seq, s);
    }
    this.client.resetSeq(seq);
    if (active) {
      // Opened before the first snapshot named it.
      this.markRead(active);
      void this.loadHistory(active);
    }
    return head;
  }

  private onEvent(frame: ServerFrame): void {
    if (this.refreshing) this.during.push(frame);
    this.apply(frame);
  }

  private apply(frame: ServerFrame): void {
    const kind = str(frame.kind);
    const data = frame.data;
    const convId = str(frame.conversation);
    const at = num(frame.ts) || Date.now();
    switch (kind) {
      case "conversation.created":
      case "conversation.updated":
      case "conversation.closed": {
        const conv = asConversation(data);
        if (conv) this.putConversation(conv);
        return;
      }
      case "message.in":
      case "message.out":
      case "message.updated": {
        const m = asMessage(data);
        if (!m) return;
        const messages = { ...this.state.messages, [m.conversation]: mergeMessages(this.state.messages[m.conversation] ?? [], [m]) };
        if (kind === "message.out" && this.state.streams[m.id]) {
          const { [m.id]: _, ...streams } = this.state.streams;
          this.set({ messages, streams });
        } else this.set({ messages });
        return;
      }
      case "message.delta": {
        const d = obj(data);
        const id = d && str(d.id);
        const text = d && str(d.text);
        const conversation = convId ?? (d && str(d.conversation));
        if (!id || text === null || !conversation) return;
        // A late piece of a reply that has already arrived whole starts no new stream.
        if (this.state.messages[conversation]?.some((m) => m.id === id)) return;
        const old = this.state.streams[id];
        this.set({ streams: { ...this.state.streams, [id]: { conversation, text: (old?.text ?? "") + text } } });
        return;
      }
      case "approval.asked": {
        const a = asApproval(data);
        if (a) this.set({ approvals: { ...this.state.approvals, [a.id]: a } });
        return;
      }
      case "approval.answered":
      case "approval.expired": {
        const d = obj<ApprovalAnsweredEvent>(data);
        const id = d && str(d.id);
        if (!id) return;
        const state = kind === "approval.expired" ? "expired" : (str(d.state) ?? "allowed");
        this.resolve(id, state, kind === "approval.expired" ? null : str(d.by), at);
        return;
      }
      case "status": {
        const d = obj(data);
        if (!d) return;
        const what = str(d.what);
        // The device list shows chat accounts too, so a chat pairing changes it as well.
        const devicesChanged = what === "device.paired" || what === "chat.paired" || what === "revoked";
        this.set({
          lastStatus: d,
          devicesRev: devicesChanged ? this.state.devicesRev + 1 : this.state.devicesRev,
        });
        return;
      }
      case "alert": {
        const d = obj<AlertEvent>(data);
        const text = d && str(d.text);
        if (!text) return;
        const alert: Alert = { id: localId("alert_"), source: str(d.source) || "hub", text, at };
        this.set({ alerts: [alert, ...this.state.alerts].slice(0, MAX_ALERTS) });
        return;
      }
    }
  }

  private putConversation(conv: ConversationInfo): void {
    const s = this.state;
    const conversations = { ...s.conversations, [conv.id]: conv };
    let streams = s.streams;
    if (conv.state !== "working") {
      streams = {};
      for (const [id, st] of Object.entries(s.streams)) if (st.conversation !== conv.id) streams[id] = st;
    }
    let approvals = s.approvals;
    if (conv.state === "closed") {
      approvals = {};
      for (const [id, a] of Object.entries(s.approvals)) if (a.conversation !== conv.id) approvals[id] = a;
    }
    this.set({ conversations, streams, approvals });
    if (s.lastRead[conv.id] === undefined || s.active === conv.id)
      this.saveLastRead({ ...this.state.lastRead, [conv.id]: conv.updated });
  }

  private resolve(id: string, state: string, by: string | null, at: number): void {
    const a = this.state.approvals[id];
    if (!a) return;
    const { [id]: _, ...approvals } = this.state.approvals;
    const entry: ResolvedApproval = { id, conversation: a.conversation ?? null, summary: a.summary, state, by, at };
    this.set({ approvals, resolved: [...this.state.resolved.filter((r) => r.id !== id), entry] });
  }

  private saveLastRead(lastRead: Record<string, number>): void {
    this.set({ lastRead });
    try {
      this.storage?.setItem(READ_KEY, JSON.stringify(lastRead));
    } catch {
      // A full or refused storage costs only the unread marks of the next visit.
    }
  }

  // ---- Reading the state ------------------------------------------------------------------

  /** Open conversations, newest update first. */
  openConversations(): ConversationInfo[] {
    return Object.values(this.state.conversations)
      .filter((c) => c.state !== "closed")
      .sort((a, b) => b.updated - a.updated);
  }

  /** Pending approvals by created time, of one conversation when given. */
  pendingApprovals(conversation?: string): ApprovalInfo[] {
    return Object.values(this.state.approvals)
      .filter((a) => conversation === undefined || a.conversation === conversation)
      .sort((a, b) => a.created - b.created);
  }

  /** Whether a conversation has news its reader has not seen. */
  isUnread(id: string): boolean {
    const c = this.state.conversations[id];
    const read = this.state.lastRead[id];
    return !!c && this.state.active !== id && read !== undefined && c.updated > read && !!c.last;
  }

  // ---- Operations -------------------------------------------------------------------------

  /** Makes a conversation the one on screen (null: none): marks it read and loads its history once. */
  open(id: string | null): void {
    this.set({ active: id });
    if (id === null) return;
    this.markRead(id);
    void this.loadHistory(id);
  }

  /** lastRead = the larger of the old value and the conversation's updated time. */
  markRead(id: string): void {
    const c = this.state.conversations[id];
    if (!c) return;
    const old = this.state.lastRead[id];
    if (old === undefined || c.updated > old) this.saveLastRead({ ...this.state.lastRead, [id]: c.updated });
  }

  /** Loads a conversation's earlier messages ("conversation.history", limit 200) unless they are
   *  loaded or loading; `again` asks once more after a failure. */
  async loadHistory(id: string, again = false): Promise<void> {
    const h = this.state.history[id];
    if (h === "loading" || (h === "loaded" && !again) || (h === "error" && !again)) return;
    this.set({ history: { ...this.state.history, [id]: "loading" } });
    try {
      const v = await this.client.call("conversation.history", { id, limit: HISTORY_LIMIT });
      const list = (Array.isArray(v) ? v : []).map(asMessage).filter((m): m is MessageInfo => m !== null);
      this.set({
        messages: { ...this.state.messages, [id]: mergeMessages(this.state.messages[id] ?? [], list) },
        history: { ...this.state.history, [id]: "loaded" },
      });
    } catch {
      this.set({ history: { ...this.state.history, [id]: "error" } });
    }
  }

  /** "conversation.new"; the new conversation is also put into the model. */
  async newConversation(req: NewConversation = {}): Promise<ConversationInfo> {
    const args: ConversationNewArgs = { target: req.target ?? "claude" };
    if (req.title !== undefined) args.title = req.title;
    if (req.pane !== undefined) args.pane = req.pane;
    const conv = asConversation(await this.client.call("conversation.new", args));
    if (!conv) throw new HubError("internal", "The machine's answer was not understood.");
    this.putConversation(conv);
    return conv;
  }

  /** "message.send" {conversation, text, files (when any), trust (when set)}. */
  async send(conversation: string, text: string, options: SendOptions = {}): Promise<unknown> {
    const args: MessageSendArgs = { conversation, text };
    if (options.files?.length) args.files = options.files;
    if (options.trust) args.trust = options.trust;
    return this.client.call("message.send", args);
  }

  /** "stop" {conversation}. */
  async stop(conversation: string): Promise<unknown> {
    return this.client.call("stop", { conversation });
  }

  /** "conversation.close" {id}; the closed conversation is put into the model. */
  async close(id: string): Promise<void> {
    const conv = asConversation(await this.client.call("conversation.close", { id }));
    if (conv) this.putConversation(conv);
  }

  /** "mode.set" {conversation, mode, minutes (only for trusted)}. */
  async setMode(conversation: string, mode: AgentModeWord, minutes?: number): Promise<ModeResult> {
    const args: ModeSetArgs = { conversation, mode };
    if (mode === "trusted" && minutes !== undefined) args.minutes = minutes;
    const r = obj<ModeSetResult>(await this.client.call("mode.set", args)) ?? {};
    const result: ModeResult = { mode: str(r.mode) ?? mode };
    if (typeof r.minutes === "number") result.minutes = r.minutes;
    if (r.pending === true) result.pending = true;
    if (typeof r.message === "string") result.message = r.message;
    const trustedUntil = { ...this.state.trustedUntil };
    delete trustedUntil[conversation];
    if (result.mode === "trusted" && !result.pending)
      trustedUntil[conversation] = Date.now() + (result.minutes ?? minutes ?? 0) * 60000;
    this.set({ trustedUntil });
    return result;
  }

  /** "approval.answer" {id, hash, allow, signature (tier 3 and above when allowing)}. */
  async answer(approval: ApprovalInfo, allow: boolean): Promise<unknown> {
    const args: ApprovalAnswerArgs = { id: approval.id, hash: approval.hash, allow };
    if (allow && approval.tier >= 3)
      args.signature = await signText(this.identity.privateKey, approveText(this.identity.boxId, approval.id, approval.hash));
    return this.client.call("approval.answer", args);
  }

  /** Loads the closed conversations ("conversation.list" {includeClosed: true}), newest 30. */
  async loadClosed(): Promise<void> {
    this.set({ closed: { state: "loading" } });
    try {
      const v = await this.client.call("conversation.list", { includeClosed: true });
      const list = (Array.isArray(v) ? v : [])
        .map(asConversation)
        .filter((c): c is ConversationInfo => c !== null && c.state === "closed")
        .sort((a, b) => b.updated - a.updated)
        .slice(0, CLOSED_SHOWN);
      this.set({ closed: { state: "loaded", conversations: list } });
    } catch (e) {
      this.set({ closed: { state: "error", error: errorText(e, "Could not load them.") } });
    }
  }

  /** Forgets the closed list (hiding it). */
  hideClosed(): void {
    this.set({ closed: { state: "idle" } });
  }

  /** "pane.list" {}. */
  async listPanes(): Promise<PaneListResult> {
    const v = await this.client.call("pane.list", {});
    return Array.isArray(v) ? (v as PaneListResult) : [];
  }

  /** "pane.read" {tab, lines}: the pane's text. */
  async readPane(tab: number, lines = PANE_LINES): Promise<string> {
    const v = obj<PaneReadResult>(await this.client.call("pane.read", { tab, lines }));
    return str(v?.text) ?? "";
  }

  /** "device.list" {}. */
  async listDevices(): Promise<DeviceListResult> {
    const v = obj<DeviceListResult>(await this.client.call("device.list", {}));
    return {
      devices: Array.isArray(v?.devices) ? (v.devices as DeviceListResult["devices"]) : [],
      chat: Array.isArray(v?.chat) ? (v.chat as DeviceListResult["chat"]) : [],
    };
  }

  /** "device.revoke" {id}. */
  async revokeDevice(id: string): Promise<unknown> {
    return this.client.call("device.revoke", { id });
  }

  /** "audit.tail" {limit, after (when given)}. */
  async auditTail(limit: number, after?: number): Promise<AuditTailResult> {
    const args: AuditTailArgs = { limit };
    if (after !== undefined) args.after = after;
    const v = await this.client.call("audit.tail", args);
    return Array.isArray(v) ? (v as AuditTailResult) : [];
  }

  /** Uploads a file for a conversation; its id goes into the next send. Fails with FileError. */
  async upload(conversation: string, file: UploadFile): Promise<AttachmentInfo> {
    if (!this.filesAllowed) throw new FileError(RELAY_FILES_TEXT);
    return uploadFile(this.files, conversation, file);
  }

  /** Downloads a stored file and hands it to the browser to save. Fails with FileError. */
  async download(file: AttachmentInfo): Promise<void> {
    if (!this.filesAllowed) throw new FileError(RELAY_FILES_TEXT);
    return downloadFile(this.files, file);
  }

  /** An object URL of an inline image (png, jpeg, gif, webp), fetched once per file id per page. */
  imageUrl(file: AttachmentInfo): Promise<string> {
    if (!this.filesAllowed) return Promise.reject(new FileError(RELAY_FILES_TEXT));
    if (!INLINE_IMAGE_TYPES.has(file.mime)) return Promise.reject(new FileError("That file is not a picture."));
    let p = this.images.get(file.id);
    if (!p) {
      p = fetchFile(this.files, file.id).then((blob) => URL.createObjectURL(blob));
      // A failure is not kept, so the image can be asked for again.
      p.catch(() => this.images.delete(file.id));
      this.images.set(file.id, p);
    }
    return p;
  }

  /** A message shown only on this page, in a conversation's transcript. */
  addNotice(conversation: string, text: string): MessageInfo {
    const m: MessageInfo = {
      id: localId("local_"),
      conversation,
      role: "system",
      trust: "owner-typed",
      sender: "page",
      channel: "page",
      text,
      ts: Date.now(),
    };
    this.set({ messages: { ...this.state.messages, [conversation]: mergeMessages(this.state.messages[conversation] ?? [], [m]) } });
    return m;
  }

  /** Removes an alert. */
  dismissAlert(id: string): void {
    this.set({ alerts: this.state.alerts.filter((a) => a.id !== id) });
  }

  /** Removes a resolved-approval notice. */
  dismissResolved(id: string): void {
    this.set({ resolved: this.state.resolved.filter((r) => r.id !== id) });
  }
}

// "local_" + the time in base 36 + four random base-36 characters.
function localId(prefix: string): string {
  return prefix + Date.now().toString(36) + base36Suffix(4);
}
