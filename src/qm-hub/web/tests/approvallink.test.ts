import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApprovalLinkLookup, endingFromAudit, LOOKUP_ENTRIES } from "../src/approvallink";
import { HubModel } from "../src/model";
import type { ApprovalInfo, AuditEntryInfo } from "../src/protocol.gen";
import { readApproveFragment } from "../src/routing";
import { BOX, makeIdentity, pendingApproval, ScriptedHub, settle, until } from "./scripted";

describe("the approval link in the address", () => {
  test.each([
    ["#approve=a_k3n2q7xz4m", { present: true, id: "a_k3n2q7xz4m" }],
    ["approve=a_1", { present: true, id: "a_1" }],
    ["#pair=xyz&approve=a_2", { present: true, id: "a_2" }],
    ["#approve=a%5F3", { present: true, id: "a_3" }],
    // Present but naming nothing the machine could hold: the fragment still goes.
    ["#approve=", { present: true, id: null }],
    ["#approve=<img src=x>", { present: true, id: null }],
    ["#approve=a b", { present: true, id: null }],
    ["#approve=" + "a".repeat(129), { present: true, id: null }],
    ["#approve=" + "a".repeat(128), { present: true, id: "a".repeat(128) }],
    ["#pair=xyz", { present: false, id: null }],
    ["", { present: false, id: null }],
    ["#", { present: false, id: null }],
  ])("%s", (hash, want) => expect(readApproveFragment(hash)).toEqual(want));
});

const entry = (id: number, kind: string, data: unknown, actor = "hub"): AuditEntryInfo => ({
  id,
  ts: id * 1000,
  kind,
  actor,
  channel: "hub",
  conversation: null,
  data,
});

describe("how an approval ended, from the audit log", () => {
  const asked = entry(1, "approval.asked", { approval: "a_1", tier: 2, summary: "run: make" }, "claude");
  test.each([
    ["answered", [asked, entry(2, "approval.answered", { approval: "a_1", state: "denied", summary: "run: make" }, "telegram:42")], { state: "denied", by: "telegram:42", summary: "run: make" }],
    ["expired", [asked, entry(2, "approval.expired", { approval: "a_1", summary: "run: make" })], { state: "expired", by: null, summary: "run: make" }],
    ["a refused press is no ending", [asked, entry(2, "approval.refused", { approval: "a_1", why: "not a paired account" }, "slack:U1")], null],
    ["only asked", [asked], null],
    ["another approval", [entry(2, "approval.answered", { approval: "a_2", state: "allowed", summary: "x" }, "desk")], null],
    ["data that is not an object", [entry(2, "approval.answered", "a_1")], null],
    ["nothing", [], null],
  ])("%s", (_, entries, want) => expect(endingFromAudit(entries as AuditEntryInfo[], "a_1")).toEqual(want));
});

const approval = (id: string, over: Partial<ApprovalInfo> = {}) => pendingApproval(id, "c1", over);
const snapshot = (approvals: ApprovalInfo[] = [], head = 10) => ({
  head,
  epoch: "e1",
  box: BOX,
  conversations: [{ id: "c1", title: "c1", target: { kind: "claude" }, origin: "web", mode: "ask", state: "waiting", created: 1, updated: 2 }],
  approvals,
  channels: {},
  status: {},
});

describe("following an approval link over the live model", () => {
  let hub: ScriptedHub;
  let model: HubModel;
  let lookup: ApprovalLinkLookup | null = null;

  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const identity = await makeIdentity();
    hub = new ScriptedHub(identity);
    model = new HubModel({ client: hub.client, identity, storage: null });
    model.attach();
  });
  afterEach(() => {
    lookup?.stop();
    model.detach();
    hub.client.stop();
    vi.useRealTimers();
  });

  // The page signs in and the link's look-up runs from the start, as for a link opened at load.
  async function follow(id: string | null, approvals: ApprovalInfo[] = []) {
    lookup = new ApprovalLinkLookup(model, id);
    lookup.start();
    expect(lookup.getView()).toEqual({ kind: id === null ? "gone" : "waiting" });
    hub.client.start();
    await hub.signIn(0);
    await hub.answer("snapshot", snapshot(approvals));
    await until(() => model.getState().ready, "the first snapshot");
    return lookup;
  }

  test("a waiting approval shows its card without reading the log, and how it ends once answered", async () => {
    const l = await follow("a_1", [approval("a_1"), approval("a_2")]);
    expect(l.getView()).toMatchObject({ kind: "pending", approval: { id: "a_1", hash: "h-a_1" } });
    hub.event(11, "approval.answered", { id: "a_1", state: "allowed", by: "device:d_9" }, "c1");
    await until(() => l.getView().kind === "ended", "the ending");
    expect(l.getView()).toEqual({ kind: "ended", ending: { state: "allowed", by: "device:d_9", summary: "do a_1" } });
    await settle();
    expect(hub.calls("audit.tail")).toEqual([]);
  });

  test("an approval asked after the page signed in shows as soon as it arrives", async () => {
    const l = await follow("a_5");
    hub.event(11, "approval.asked", approval("a_5"), "c1");
    await until(() => l.getView().kind === "pending", "the card");
    // The look-up begun before the question came answers nothing the page now knows better.
    const call = await hub.next("audit.tail");
    hub.reply(call, []);
    await settle();
    expect(l.getView().kind).toBe("pending");
  });

  test.each([
    ["answered", [entry(7, "approval.answered", { approval: "a_1", state: "denied", summary: "run: rm x" }, "slack:U7")], { kind: "ended", ending: { state: "denied", by: "slack:U7", summary: "run: rm x" } }],
    ["expired", [entry(7, "approval.expired", { approval: "a_1", summary: "run: rm x" })], { kind: "ended", ending: { state: "expired", by: null, summary: "run: rm x" } }],
    ["unknown", [entry(7, "approval.answered", { approval: "a_other", state: "allowed", summary: "x" }, "desk")], { kind: "gone" }],
  ])("an approval no longer waiting is looked up in the log: %s", async (_, entries, want) => {
    const l = await follow("a_1");
    const call = await hub.next("audit.tail");
    expect(call.args).toEqual({ limit: LOOKUP_ENTRIES });
    expect(l.getView()).toEqual({ kind: "waiting" });
    hub.reply(call, entries);
    await until(() => l.getView().kind !== "waiting", "the answer");
    expect(l.getView()).toEqual(want);
    await settle();
    expect(hub.calls("audit.tail")).toHaveLength(1);
  });

  test("a log the page may not read leaves the link saying the approval is gone", async () => {
    const l = await follow("a_1");
    hub.refuse(await hub.next("audit.tail"), "forbidden", "not allowed");
    await until(() => l.getView().kind === "gone", "gone");
  });

  test("a link naming no approval the machine could hold asks nothing", async () => {
    const l = await follow(null);
    await settle();
    expect(l.getView()).toEqual({ kind: "gone" });
    expect(hub.calls("audit.tail")).toEqual([]);
  });

  test("an approval that went while the page was away is looked up again", async () => {
    const l = await follow("a_1", [approval("a_1")]);
    expect(l.getView().kind).toBe("pending");
    // Answered elsewhere while the connection was down: the next snapshot no longer holds it.
    hub.transport.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await hub.signIn(1, { resumed: "live", head: 20 });
    await hub.answer("snapshot", snapshot([], 20));
    const call = await hub.next("audit.tail");
    hub.reply(call, [entry(15, "approval.answered", { approval: "a_1", state: "allowed", summary: "do a_1" }, "telegram:42")]);
    await until(() => l.getView().kind === "ended", "the ending");
    expect(l.getView()).toEqual({ kind: "ended", ending: { state: "allowed", by: "telegram:42", summary: "do a_1" } });
  });
});
