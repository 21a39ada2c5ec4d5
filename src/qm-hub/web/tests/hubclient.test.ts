import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { connectText, HubClient, retryDelay, sentence } from "../src/hubclient";
import { makeDeviceKey } from "../src/pairing";
import type { Identity } from "../src/storage";
import { BOX, connected, FakeTransport, hello, signedByDevice, until } from "./scripted";

let identity: Identity;
let transports: FakeTransport[];
let client: HubClient;
let tokenAsked: (string | null)[];

function makeClient(accountToken?: (issuer: string | null) => Promise<string>) {
  transports = [];
  tokenAsked = [];
  client = new HubClient({
    identity,
    open: async () => {
      const t = new FakeTransport();
      transports.push(t);
      return t;
    },
    accountToken:
      accountToken ??
      (async (issuer) => {
        tokenAsked.push(issuer);
        return "short-token";
      }),
    random: () => 0.5,
  });
}

async function signIn(index: number, over: Record<string, unknown> = {}): Promise<FakeTransport> {
  await until(() => transports.length > index, "a transport");
  const t = transports[index];
  t.frame(hello());
  await until(() => t.ofType("connect").length > 0, "connect");
  t.frame(connected(over));
  expect(client.getState().status).toBe("online");
  return t;
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  const key = await makeDeviceKey();
  identity = {
    v: 1,
    mode: "hub",
    deviceId: "d_1",
    boxId: BOX,
    boxKey: "",
    scope: [],
    name: "Laptop",
    ...key,
    pairedAt: 0,
  };
  makeClient();
});
afterEach(() => {
  client.stop();
  vi.useRealTimers();
});

test("signs the connect text with the device key and goes online", async () => {
  client.start();
  expect(client.getState().status).toBe("connecting");
  await until(() => transports.length === 1);
  const t = transports[0];
  t.frame(hello());
  await until(() => t.sent.length > 0);
  const connect = t.sent[0];
  expect(Object.keys(connect)).toEqual(["type", "protocol", "client", "device", "signature"]);
  expect(connect).toMatchObject({
    type: "connect",
    protocol: 1,
    client: { name: "qm-web", version: "0.1.0", kind: "web" },
    device: "d_1",
  });
  expect(await signedByDevice(identity, connect.signature, `qm-hub/1 connect\n${BOX}\n${hello().nonce}\nd_1`)).toBe(true);
  expect(connectText(BOX, "n", "d")).toBe(`qm-hub/1 connect\n${BOX}\nn\nd`);

  t.frame(connected());
  expect(client.getState()).toMatchObject({
    status: "online",
    scope: ["read", "chat"],
    via: "loopback",
    deviceName: "Laptop",
    epoch: "e1",
    resumed: "live",
    lastError: null,
  });
  expect(client.seq).toBe(10);
});

test("with the account required, the short token goes with connect; without one it is an auth failure", async () => {
  client.start();
  await until(() => transports.length === 1);
  transports[0].frame(hello({ account: { mode: "required", issuer: "https://id.example.com" } }));
  await until(() => transports[0].sent.length > 0);
  expect(transports[0].sent[0].account).toBe("short-token");
  expect(tokenAsked).toEqual(["https://id.example.com"]);
  client.stop();

  makeClient(async () => {
    throw new Error("no account");
  });
  client.start();
  await until(() => transports.length === 1);
  transports[0].frame(hello({ account: { mode: "required", issuer: "https://id.example.com" } }));
  await until(() => client.getState().status === "reconnecting");
  expect(client.getState()).toMatchObject({ authFailures: 1, lastError: "The machine did not accept the sign-in." });
  expect(transports[0].ofType("connect")).toEqual([]);
});

test("a hub with another box id stops the client for good", async () => {
  client.start();
  await until(() => transports.length === 1);
  transports[0].frame(hello({ server: { name: "qm-hub", version: "0.1.0", boxId: "zzzzzzzzzzzzzzzz" } }));
  expect(client.getState()).toMatchObject({
    status: "stopped",
    lastError: "This is not the machine this browser was paired with.",
  });
  expect(transports[0].closed).not.toBeNull();
  await vi.advanceTimersByTimeAsync(120000);
  expect(transports).toHaveLength(1);
});

test("a bye revoked ends in the revoked status and fails waiting calls", async () => {
  client.start();
  const t = await signIn(0);
  const pending = client.call("message.send", { conversation: "c", text: "hi" });
  const reading = client.call("pane.list");
  await until(() => t.ofType("call").length === 2);
  t.frame({ type: "bye", reason: "revoked" });
  await expect(pending).rejects.toThrow("This device was revoked.");
  await expect(reading).rejects.toThrow("This device was revoked.");
  expect(client.getState().status).toBe("revoked");
  await vi.advanceTimersByTimeAsync(120000);
  expect(transports).toHaveLength(1);
  await expect(client.call("status")).rejects.toThrow("Not connected to the machine.");
});

test("refused sign-ins count up, wait longer each time, and reset once online", async () => {
  client.start();
  for (let i = 0; i < 2; i++) {
    await until(() => transports.length === i + 1);
    const t = transports[i];
    t.frame(hello());
    await until(() => t.ofType("connect").length === 1);
    t.frame({ type: "error", error: { code: "unauthorized", message: "could not sign in" } });
    t.frame({ type: "bye", reason: "unauthorized" });
    const s = client.getState();
    expect(s).toMatchObject({ status: "reconnecting", authFailures: i + 1, attempt: i + 1 });
    expect(s.lastError).toBe("The machine did not accept the sign-in.");
    // At least 3 s per refusal, with the random factor at its middle.
    expect(s.retryAt! - Date.now()).toBe(3000 * (i + 1));
    await vi.advanceTimersByTimeAsync(3000 * (i + 1) - 1);
    expect(transports).toHaveLength(i + 1);
    await vi.advanceTimersByTimeAsync(1);
  }
  await signIn(2);
  expect(client.getState()).toMatchObject({ authFailures: 0, attempt: 0 });
});

test("a cut keeps the client waiting at least 5 s and says so", async () => {
  client.start();
  const t = await signIn(0);
  t.frame({ type: "bye", reason: "remote access was cut" });
  expect(client.getState()).toMatchObject({
    status: "reconnecting",
    cut: true,
    lastError: "Remote access to this machine is cut.",
  });
  expect(client.getState().retryAt! - Date.now()).toBe(5000);
  // Still cut on the next refusal of a different kind, until online again.
  await vi.advanceTimersByTimeAsync(5000);
  await until(() => transports.length === 2);
  transports[1].drop(1006);
  expect(client.getState()).toMatchObject({ cut: true, lastError: "Remote access to this machine is cut." });
});

test("the delays follow the table and its last value repeats", () => {
  expect([1, 2, 3, 4, 5, 6, 7, 8, 20].map((a) => retryDelay(a, false, 0, 0.5))).toEqual([
    500, 1000, 2000, 4000, 8000, 15000, 30000, 30000, 30000,
  ]);
  expect(retryDelay(1, false, 0, 0)).toBe(400);
  expect(retryDelay(1, false, 0, 1)).toBe(600);
  expect(retryDelay(1, false, 30, 0.5)).toBe(60000);
  expect(sentence("the connection dropped")).toBe("The connection dropped.");
  expect(sentence("closed (1006)")).toBe("Closed (1006).");
});

describe("lost connections", () => {
  test("a keyed call is sent again with its key after reconnecting; a reading call fails", async () => {
    client.start();
    const t = await signIn(0);
    const send = client.call("message.send", { conversation: "c", text: "hi" });
    const read = client.call("pane.read", { tab: "1" });
    await until(() => t.ofType("call").length === 2);
    const first = t.ofType("call")[0];
    expect(typeof first.idempotencyKey).toBe("string");
    expect(t.ofType("call")[1].idempotencyKey).toBeUndefined();
    t.drop(1006);
    await expect(read).rejects.toThrow("The connection dropped before the machine answered.");
    expect(client.getState()).toMatchObject({ status: "reconnecting", lastError: "The connection dropped." });
    await vi.advanceTimersByTimeAsync(500);
    const t2 = await signIn(1);
    const again = t2.ofType("call");
    expect(again).toHaveLength(1);
    expect(again[0]).toMatchObject({ op: "message.send", idempotencyKey: first.idempotencyKey });
    t2.frame({ type: "result", id: again[0].id, ok: true, result: { id: "m1" }, deduped: true });
    await expect(send).resolves.toEqual({ id: "m1" });

    // Sent twice already: a second drop fails it.
    const once = client.call("stop", { conversation: "c" });
    await until(() => t2.ofType("call").length === 2);
    t2.drop(1006);
    await vi.advanceTimersByTimeAsync(500);
    const t3 = await signIn(2);
    t3.drop(1006);
    await expect(once).rejects.toThrow("The connection dropped before the machine answered.");
  });

  test("closing before sign-in tells the remembered reason or the close code", async () => {
    client.start();
    await until(() => transports.length === 1);
    transports[0].frame({ type: "error", error: { code: "bad_request", message: "not a frame this hub understands" } });
    transports[0].drop(1000);
    expect(client.getState().lastError).toBe("Not a frame this hub understands.");
    await vi.advanceTimersByTimeAsync(500);
    await until(() => transports.length === 2);
    transports[1].drop(1011);
    expect(client.getState().lastError).toBe("Closed (1011).");
  });

  test("no connected within 10 s counts as lost", async () => {
    client.start();
    await until(() => transports.length === 1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(transports[0].closed).not.toBeNull();
    expect(client.getState().lastError).toBe("The machine did not answer in time.");
  });

  test("a missing pong within 12 s of the oldest ping drops the connection", async () => {
    client.start();
    const t = await signIn(0);
    await vi.advanceTimersByTimeAsync(25000);
    expect(t.ofType("ping")).toHaveLength(1);
    t.frame({ type: "pong", id: t.ofType("ping")[0].id, ts: Date.now() + 1234 });
    expect(client.getState().skew).toBe(1234);
    await vi.advanceTimersByTimeAsync(25000);
    expect(t.ofType("ping")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(11999);
    expect(client.getState().status).toBe("online");
    await vi.advanceTimersByTimeAsync(1);
    expect(t.closed).toEqual({ code: 4000, reason: "no pong" });
    expect(client.getState().status).toBe("reconnecting");
  });

  test("nudge reconnects at once while waiting", async () => {
    client.start();
    await until(() => transports.length === 1);
    transports[0].drop(1006);
    await vi.advanceTimersByTimeAsync(100);
    expect(transports).toHaveLength(1);
    client.nudge();
    await until(() => transports.length === 2);
  });
});

test("sequence numbers never go down; a gap resume takes the head", async () => {
  client.start();
  const t = await signIn(0);
  const events: unknown[] = [];
  client.onEvent((e) => events.push(e.seq));
  t.frame({ type: "event", seq: 12, ts: 1, kind: "status", data: {} });
  t.frame({ type: "event", seq: 11, ts: 1, kind: "status", data: {} });
  expect(client.seq).toBe(12);
  expect(events).toEqual([12, 11]);
  t.drop(1006);
  await vi.advanceTimersByTimeAsync(500);
  await until(() => transports.length === 2);
  const t2 = transports[1];
  t2.frame(hello());
  await until(() => t2.ofType("connect").length === 1);
  expect(t2.ofType("connect")[0]).toMatchObject({ lastSeq: 12, epoch: "e1" });
  t2.frame(connected({ resumed: "gap", head: 40 }));
  expect(client.seq).toBe(40);
});

test("calls: results, refusals, time limits and waiting for online", async () => {
  client.start();
  const early = client.call("status");
  const t = await signIn(0);
  await until(() => t.ofType("call").length === 1);
  const call = t.ofType("call")[0];
  expect(call).toMatchObject({ type: "call", op: "status", args: {} });
  expect(call.id).toMatch(/^[A-Za-z0-9_-]{16}$/);
  t.frame({ type: "result", id: call.id, ok: true, result: { ok: 1 } });
  await expect(early).resolves.toEqual({ ok: 1 });

  const refused = client.call("device.revoke", { id: "x" });
  await until(() => t.ofType("call").length === 2);
  t.frame({ type: "result", id: t.ofType("call")[1].id, ok: false, error: { code: "forbidden", message: "no" } });
  await expect(refused).rejects.toMatchObject({ code: "forbidden", message: "no" });

  const bare = client.call("status");
  await until(() => t.ofType("call").length === 3);
  t.frame({ type: "result", id: t.ofType("call")[2].id, ok: false });
  await expect(bare).rejects.toMatchObject({ code: "internal", message: "The machine refused." });

  const slow = client.call("status", {}, undefined, 1000);
  const expectSlow = expect(slow).rejects.toThrow("The machine did not answer in time.");
  await vi.advanceTimersByTimeAsync(1000);
  await expectSlow;

  const keyed = client.call("mode.set", {}, "my-key");
  await until(() => t.ofType("call").length === 5);
  expect(t.ofType("call")[4].idempotencyKey).toBe("my-key");
  t.frame({ type: "result", id: t.ofType("call")[4].id, ok: true, result: null });
  await expect(keyed).resolves.toBeNull();

  client.stop();
  expect(t.closed).toEqual({ code: 1000, reason: "bye" });
  expect(client.getState().status).toBe("stopped");
});

test("a call while offline waits 6 s for online, then gives up", async () => {
  client.start();
  await until(() => transports.length === 1);
  const call = client.call("status");
  const check = expect(call).rejects.toThrow("Not connected to the machine.");
  await vi.advanceTimersByTimeAsync(6000);
  await check;
});

test("frames that are not hub frames are ignored", async () => {
  client.start();
  const t = await signIn(0);
  t.onmessage?.("not json");
  t.onmessage?.("[1,2]");
  t.onmessage?.(JSON.stringify({ type: "surprise" }));
  t.onmessage?.(JSON.stringify({ type: 5 }));
  expect(client.getState()).toMatchObject({ status: "online", lastError: null });
});
