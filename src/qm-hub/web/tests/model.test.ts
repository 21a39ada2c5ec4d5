import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { approveText, HubModel, type ReadStore } from "../src/model";
import type { ConversationInfo, MessageInfo } from "../src/protocol.gen";
import type { Identity } from "../src/storage";
import { BOX, makeIdentity, pendingApproval, ScriptedHub, settle, signedByDevice, until } from "./scripted";

class MemoryStore implements ReadStore {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
}

const conv = (id: string, over: Partial<ConversationInfo> = {}): ConversationInfo => ({
  id,
  title: id,
  target: { kind: "claude" },
  origin: "web",
  mode: "ask",
  state: "idle",
  created: 100,
  updated: 200,
  ...over,
});
const msg = (id: string, conversation: string, ts: number, text = id): MessageInfo => ({
  id,
  conversation,
  role: "user",
  trust: "owner-typed",
  sender: "owner",
  channel: "web",
  text,
  ts,
});
const approval = pendingApproval;
const snapshot = (over: Record<string, unknown> = {}) => ({
  head: 10,
  epoch: "e1",
  box: BOX,
  conversations: [],
  approvals: [],
  channels: {},
  status: {},
  ...over,
});

let identity: Identity;
let hub: ScriptedHub;
let model: HubModel;
let store: MemoryStore;

function makeModel() {
  model?.detach();
  model = new HubModel({ client: hub.client, identity, storage: store });
  model.attach();
}

// Starts the client, signs in and lands the first snapshot.
async function online(snap: Record<string, unknown> = {}) {
  hub.client.start();
  await hub.signIn(0);
  await hub.answer("snapshot", snapshot(snap));
  await until(() => model.getState().ready, "the first snapshot");
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  identity = await makeIdentity();
  hub = new ScriptedHub(identity);
  store = new MemoryStore();
  makeModel();
});
afterEach(() => {
  model.detach();
  hub.client.stop();
  vi.useRealTimers();
});

describe("snapshot refreshes", () => {
  test("the first connected frame, a gap and a connected frame that is not a replay each refresh once", async () => {
    await online({ conversations: [conv("c1")], approvals: [approval("a1", "c1"), approval("a2", "c1", { state: "allowed" })] });
    const s = model.getState();
    expect(Object.keys(s.conversations)).toEqual(["c1"]);
    expect(Object.keys(s.approvals)).toEqual(["a1"]);
    expect(hub.calls("snapshot")).toHaveLength(1);

    hub.transport.frame({ type: "gap", reason: "slow", after: 12, head: 20 });
    await hub.answer("snapshot", snapshot({ head: 20 }));
    await settle();
    expect(hub.calls("snapshot")).toHaveLength(2);
    expect(hub.client.seq).toBe(20);

    // A replay brings the missed events itself; a live or gap resume needs the state afresh.
    for (const [resumed, more] of [
      ["replay", 0],
      ["live", 1],
      ["gap", 1],
    ] as const) {
      const before = hub.calls("snapshot").length;
      hub.transport.drop();
      await vi.advanceTimersByTimeAsync(1000);
      await hub.signIn(hub.transports.length - 1, { resumed, head: 20 });
      // A resume that ends in a gap is followed by its gap frame: still one refresh.
      if (resumed === "gap") hub.transport.frame({ type: "gap", reason: "retention", after: 5, head: 20 });
      await settle();
      expect(hub.waiting("snapshot")).toHaveLength(more);
      if (more) await hub.answer("snapshot", snapshot({ head: 20 }));
      await settle();
      expect(hub.calls("snapshot").length - before).toBe(more);
    }
  });

  test("refreshes never overlap; a trigger the running snapshot does not cover makes exactly one more", async () => {
    hub.client.start();
    await hub.signIn(0);
    // The snapshot lands at head 12: the first two gaps are covered, the third is not.
    for (const [gaps, landsAt, more] of [
      [[11, 12], 12, 0],
      [[11, 12, 13], 12, 1],
    ] as const) {
      const first = await hub.next("snapshot");
      for (const head of gaps) hub.transport.frame({ type: "gap", reason: "slow", after: 10, head });
      await settle();
      expect(hub.waiting("snapshot")).toHaveLength(1);
      const before = hub.calls("snapshot").length;
      hub.reply(first, snapshot({ head: landsAt }));
      await settle();
      expect(hub.calls("snapshot").length - before).toBe(more);
      if (more) {
        hub.reply(await hub.next("snapshot"), snapshot({ head: 13 }));
        await settle();
      }
      expect(hub.waiting("snapshot")).toHaveLength(0);
      hub.transport.frame({ type: "gap", reason: "slow", after: 13, head: 14 });
    }
    // A failed snapshot covers no gap that came while it ran.
    hub.refuse(await hub.next("snapshot"), "internal", "busy");
    await settle();
    expect(hub.waiting("snapshot")).toHaveLength(0);
    hub.transport.frame({ type: "gap", reason: "slow", after: 14, head: 15 });
    const running = await hub.next("snapshot");
    hub.transport.frame({ type: "gap", reason: "slow", after: 14, head: 15 });
    hub.refuse(running, "internal", "busy");
    hub.reply(await hub.next("snapshot"), snapshot({ head: 15 }));
    await settle();
    expect(hub.waiting("snapshot")).toHaveLength(0);
    expect(model.getState().ready).toBe(true);
  });

  test("a first snapshot lost with the connection is asked for again even when the resume replays", async () => {
    hub.client.start();
    await hub.signIn(0);
    await hub.next("snapshot");
    hub.transport.drop();
    await settle();
    expect(model.getState().refreshError).toBe("The connection dropped before the machine answered.");
    await vi.advanceTimersByTimeAsync(1000);
    await hub.signIn(1, { resumed: "replay" });
    await hub.answer("snapshot", snapshot({ conversations: [conv("c1")] }));
    await until(() => model.getState().ready);
    expect(Object.keys(model.getState().conversations)).toEqual(["c1"]);
  });

  test("events that arrive while a snapshot is on its way are applied again after it; a failure keeps its text", async () => {
    hub.client.start();
    await hub.signIn(0);
    const call = await hub.next("snapshot");
    hub.event(11, "conversation.created", conv("c2", { updated: 300 }));
    hub.event(12, "message.delta", { id: "m9", text: "Hel" }, "c2");
    // The snapshot was taken at seq 10, before c2 existed.
    hub.reply(call, snapshot({ head: 10, conversations: [conv("c1")] }));
    await until(() => model.getState().ready);
    expect(Object.keys(model.getState().conversations).sort()).toEqual(["c1", "c2"]);
    expect(hub.client.seq).toBe(12);

    hub.transport.frame({ type: "gap", reason: "slow", after: 12, head: 15 });
    hub.refuse(await hub.next("snapshot"), "internal", "database: locked");
    await settle();
    expect(model.getState().refreshError).toBe("database: locked");
  });
});

describe("events", () => {
  test("streams live only while their conversation works, and message.out ends its stream", async () => {
    await online({ conversations: [conv("c1", { state: "working" }), conv("c2", { state: "working" })] });
    hub.event(11, "message.delta", { id: "m1", text: "Hel" }, "c1");
    hub.event(12, "message.delta", { id: "m1", text: "lo" }, "c1");
    hub.event(13, "message.delta", { id: "m2", text: "Other" }, "c2");
    expect(model.getState().streams).toEqual({
      m1: { conversation: "c1", text: "Hello" },
      m2: { conversation: "c2", text: "Other" },
    });
    // Still working: the stream stays.
    hub.event(14, "conversation.updated", conv("c1", { state: "working", updated: 400 }));
    expect(model.getState().streams.m1).toBeDefined();
    hub.event(15, "message.out", { ...msg("m1", "c1", 500, "Hello!"), role: "assistant" });
    expect(model.getState().streams.m1).toBeUndefined();
    expect(model.getState().messages.c1.map((m) => m.text)).toEqual(["Hello!"]);
    // A late delta of a finished reply starts no new stream.
    hub.event(16, "message.delta", { id: "m1", text: "x" }, "c1");
    expect(model.getState().streams.m1).toBeUndefined();
    hub.event(17, "conversation.updated", conv("c2", { state: "idle", updated: 400 }));
    expect(model.getState().streams).toEqual({});
  });

  test("message.updated replaces the message it names: a tool call's outcome changes in place", async () => {
    await online({ conversations: [conv("c1")] });
    const call = { ...msg("m1", "c1", 500, "ran: touch a"), role: "tool", sender: "Bash" } as MessageInfo;
    hub.event(11, "message.out", { ...call, outcome: "pending" });
    hub.event(12, "message.updated", { ...call, outcome: "denied" });
    expect(model.getState().messages.c1).toEqual([{ ...call, outcome: "denied" }]);
  });

  test("approvals: asked, answered and expired move to resolved; closing drops the rest", async () => {
    await online({ conversations: [conv("c1"), conv("c2")] });
    hub.event(11, "approval.asked", approval("a1", "c1"));
    hub.event(12, "approval.asked", approval("a2", "c1"));
    hub.event(13, "approval.asked", approval("a3", "c2"));
    hub.event(14, "approval.asked", approval("a4", "c2"));
    hub.event(15, "approval.answered", { id: "a1", state: "denied", by: "device:d_2" });
    hub.event(16, "approval.answered", { id: "a2" });
    hub.event(17, "approval.expired", { id: "a3" });
    hub.event(18, "approval.expired", { id: "nope" });
    expect(model.getState().resolved).toEqual([
      { id: "a1", conversation: "c1", summary: "do a1", state: "denied", by: "device:d_2", at: 1015 },
      { id: "a2", conversation: "c1", summary: "do a2", state: "allowed", by: null, at: 1016 },
      { id: "a3", conversation: "c2", summary: "do a3", state: "expired", by: null, at: 1017 },
    ]);
    expect(Object.keys(model.getState().approvals)).toEqual(["a4"]);
    hub.event(19, "conversation.closed", conv("c2", { state: "closed", updated: 500 }));
    expect(model.getState().approvals).toEqual({});
    expect(model.openConversations().map((c) => c.id)).toEqual(["c1"]);
  });

  test("alerts keep the newest five; status events count device changes", async () => {
    await online();
    for (let i = 1; i <= 6; i++) hub.event(10 + i, "alert", i === 6 ? { text: "six", source: "slack" } : { text: `a${i}` });
    const alerts = model.getState().alerts;
    expect(alerts.map((a) => a.text)).toEqual(["six", "a5", "a4", "a3", "a2"]);
    expect(alerts.map((a) => a.source)).toEqual(["slack", "hub", "hub", "hub", "hub"]);
    model.dismissAlert(alerts[0].id);
    expect(model.getState().alerts).toHaveLength(4);

    hub.event(20, "status", { what: "device.paired", device: "d_2", name: "Phone" });
    hub.event(21, "status", { what: "revoked", id: "d_2" });
    hub.event(22, "status", { what: "chat.paired", channel: "telegram", name: "@me" });
    hub.event(23, "status", { what: "cut" });
    expect(model.getState().devicesRev).toBe(3);
    expect(model.getState().lastStatus).toEqual({ what: "cut" });
  });
});

describe("reading", () => {
  test("lastRead is set for conversations without one, survives a reload, and drives unread", async () => {
    store.setItem("qm-read", JSON.stringify({ c1: 150 }));
    makeModel();
    await online({ conversations: [conv("c1", { updated: 200, last: "hi" }), conv("c2", { updated: 300, last: "yo" })] });
    expect(model.getState().lastRead).toEqual({ c1: 150, c2: 300 });
    expect(model.isUnread("c1")).toBe(true);
    expect(model.isUnread("c2")).toBe(false);

    model.open("c1");
    expect(model.getState().lastRead.c1).toBe(200);
    hub.event(11, "conversation.updated", conv("c2", { updated: 400, last: "more" }));
    expect(model.isUnread("c2")).toBe(true);
    // The conversation on screen is read as it changes.
    hub.event(12, "conversation.updated", conv("c1", { updated: 450, last: "again" }));
    expect(model.isUnread("c1")).toBe(false);
    hub.event(13, "conversation.created", conv("c3", { updated: 500, last: "new" }));
    expect(model.isUnread("c3")).toBe(false);

    makeModel();
    expect(model.getState().lastRead).toEqual({ c1: 450, c2: 300, c3: 500 });
    store.setItem("qm-read", "not json");
    makeModel();
    expect(model.getState().lastRead).toEqual({});
  });

  test("history is loaded once, merged by id with what events brought, and can be asked again after a failure", async () => {
    await online({ conversations: [conv("c1"), conv("c2")] });
    hub.event(11, "message.in", msg("m2", "c1", 20, "live copy"));
    model.open("c1");
    model.open("c1");
    const call = await hub.next("conversation.history");
    expect(call.args).toEqual({ id: "c1", limit: 200 });
    expect(model.getState().history.c1).toBe("loading");
    hub.reply(call, [msg("m3", "c1", 30), msg("m1", "c1", 10), msg("m2", "c1", 20, "stored copy")]);
    await until(() => model.getState().history.c1 === "loaded");
    expect(model.getState().messages.c1.map((m) => `${m.id}:${m.text}`)).toEqual(["m1:m1", "m2:stored copy", "m3:m3"]);
    model.open(null);
    model.open("c1");
    await settle();
    expect(hub.calls("conversation.history")).toHaveLength(1);

    model.open("c2");
    hub.refuse(await hub.next("conversation.history"), "internal", "no");
    await until(() => model.getState().history.c2 === "error");
    void model.loadHistory("c2", true);
    await hub.answer("conversation.history", [msg("m4", "c2", 5)]);
    await until(() => model.getState().history.c2 === "loaded");
    expect(model.getState().messages.c2.map((m) => m.id)).toEqual(["m4"]);
  });

  test("a refresh reads the conversation on screen again, once, and marks one opened before it arrived", async () => {
    store.setItem("qm-read", JSON.stringify({ c1: 50 }));
    makeModel();
    model.open("c1");
    hub.client.start();
    await hub.signIn(0);
    await until(() => hub.waiting().length === 2, "snapshot and history");
    hub.reply(await hub.next("snapshot"), snapshot({ conversations: [conv("c1", { updated: 300, last: "x" })] }));
    await hub.answer("conversation.history", [msg("m1", "c1", 10)]);
    await until(() => model.getState().history.c1 === "loaded");
    await settle();
    expect(hub.calls("conversation.history")).toHaveLength(1);
    expect(model.getState().lastRead.c1).toBe(300);

    hub.transport.frame({ type: "gap", reason: "retention", after: 10, head: 40 });
    await hub.answer("snapshot", snapshot({ head: 40, conversations: [conv("c1", { updated: 300 })] }));
    await hub.answer("conversation.history", [msg("m1", "c1", 10), msg("m2", "c1", 20)]);
    await until(() => model.getState().messages.c1?.length === 2);
    await settle();
    expect(hub.calls("conversation.history")).toHaveLength(2);
  });

  test("lists: open conversations newest first, the newest 30 closed ones, approvals by created time", async () => {
    await online({
      conversations: [conv("a", { updated: 1 }), conv("b", { updated: 3 }), conv("x", { state: "closed", updated: 9 })],
      approvals: [approval("p2", "a", { created: 5 }), approval("p1", "b", { created: 2 })],
    });
    expect(model.openConversations().map((c) => c.id)).toEqual(["b", "a"]);
    expect(model.pendingApprovals().map((a) => a.id)).toEqual(["p1", "p2"]);
    expect(model.pendingApprovals("a").map((a) => a.id)).toEqual(["p2"]);

    const loading = model.loadClosed();
    const call = await hub.next("conversation.list");
    expect(call.args).toEqual({ includeClosed: true });
    const many = Array.from({ length: 40 }, (_, i) => conv(`k${i}`, { state: "closed", updated: i }));
    hub.reply(call, [conv("open"), ...many]);
    await loading;
    const closed = model.getState().closed;
    expect(closed.state === "loaded" && closed.conversations.map((c) => c.id)).toEqual(
      Array.from({ length: 30 }, (_, i) => `k${39 - i}`),
    );
  });

  test("a local notice is a page-only system message", async () => {
    await online({ conversations: [conv("c1")] });
    const n = model.addNotice("c1", "The work order was not handed over.");
    expect(n.id).toMatch(/^local_[0-9a-z]+[0-9a-z]{4}$/);
    expect(n).toMatchObject({ role: "system", trust: "owner-typed", sender: "page", channel: "page" });
    expect(model.getState().messages.c1).toEqual([n]);
  });
});

describe("operations", () => {
  test("each sends its operation with the arguments the hub reads", async () => {
    await online({ conversations: [conv("c1")] });
    const cases: [() => Promise<unknown>, string, Record<string, unknown>, unknown][] = [
      [() => model.newConversation(), "conversation.new", { target: "claude" }, conv("n1")],
      [() => model.newConversation({ target: "pane", pane: 2, title: "T" }), "conversation.new", { target: "pane", title: "T", pane: 2 }, conv("n2")],
      [() => model.send("c1", "hi"), "message.send", { conversation: "c1", text: "hi" }, {}],
      [() => model.send("c1", "see", { files: ["f_1"], trust: "forwarded" }), "message.send", { conversation: "c1", text: "see", files: ["f_1"], trust: "forwarded" }, {}],
      [() => model.send("c1", "x", { files: [] }), "message.send", { conversation: "c1", text: "x" }, {}],
      [() => model.stop("c1"), "stop", { conversation: "c1" }, {}],
      [() => model.setMode("c1", "ask", 10), "mode.set", { conversation: "c1", mode: "ask" }, { mode: "ask" }],
      [() => model.setMode("c1", "trusted", 30), "mode.set", { conversation: "c1", mode: "trusted", minutes: 30 }, { mode: "trusted", minutes: 30 }],
      [() => model.readPane(3), "pane.read", { tab: 3, lines: 80 }, { tab: 3, text: "$ ls" }],
      [() => model.listPanes(), "pane.list", {}, []],
      [() => model.listDevices(), "device.list", {}, { devices: [], chat: [] }],
      [() => model.revokeDevice("d_2"), "device.revoke", { id: "d_2" }, { revoked: "d_2" }],
      [() => model.auditTail(200), "audit.tail", { limit: 200 }, []],
      [() => model.auditTail(200, 17), "audit.tail", { limit: 200, after: 17 }, []],
      [() => model.close("c1"), "conversation.close", { id: "c1" }, conv("c1", { state: "closed" })],
    ];
    for (const [run, op, args, result] of cases) {
      const done = run();
      const call = await hub.next(op);
      expect([op, call.args]).toEqual([op, args]);
      hub.reply(call, result);
      await done;
    }
    const reading = model.readPane(1, 120);
    hub.reply(await hub.next("pane.read"), { tab: 1, text: "screen" });
    expect(await reading).toBe("screen");
    expect(model.getState().conversations.n2).toBeDefined();
    expect(model.getState().conversations.c1.state).toBe("closed");
    expect(model.getState().trustedUntil.c1).toBe(Date.now() + 30 * 60000);
  });

  test("answering signs an allow of tier 3 with the device key, and nothing else", async () => {
    await online();
    for (const [tier, allow, signed] of [
      [3, true, true],
      [3, false, false],
      [2, true, false],
      [1, false, false],
    ] as const) {
      const a = approval(`a${tier}${allow}`, "c1", { tier });
      const done = model.answer(a, allow);
      const call = await hub.next("approval.answer");
      expect(call.idempotencyKey).toBeTruthy();
      const { signature, ...rest } = call.args;
      expect(rest).toEqual({ id: a.id, hash: a.hash, allow });
      expect(signature !== undefined).toBe(signed);
      if (signed) {
        const text = `qm-hub/1 approve\n${BOX}\n${a.id}\n${a.hash}\nallow`;
        expect(await signedByDevice(identity, signature, text)).toBe(true);
      }
      hub.reply(call, { state: allow ? "allowed" : "denied" });
      await done;
    }
    expect(approveText("b", "i", "h")).toBe("qm-hub/1 approve\nb\ni\nh\nallow");
  });
});
