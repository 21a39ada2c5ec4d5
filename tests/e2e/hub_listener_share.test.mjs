// Any local user can open connections to the hub's listener, and any paired device can sign in
// again and again. Against a real `qm-hub serve`: floods of another user's connections (silent
// upgrades renewed every 2 s, a tight reconnect loop with hundreds in flight) and 64 sign-ins of
// one `read` device each leave the owner's sign-ins connecting; signed-in sessions are never ended
// to make room for silent ones; and 64 clients reconnecting with incomplete 16 KB heads cost the
// hub well under one processor. Every flood is loopback only and stops by itself.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { Device, adminRequest, pairingCode } from "./support/hub_device.mjs";
import { startHub } from "./support/hub_process.mjs";
import { NOBODY, startFlood } from "./support/loopback_flood.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

// Floods of another user need a user to switch to.
assert.equal(process.getuid(), 0, "these tests run as root: their floods come from another user (uid 65534)");

let root;
let hub;
let owner;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "qm-hub-share-e2e-"));
  hub = await startHub(root, { make: ["home", "config", "data", "state", "run"] });
  owner = await Device.create(hub, "Owner phone");
  await owner.pair(await pairingCode(hub.env));
});

after(async () => {
  await hub?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

const port = () => Number(hub.address.split(":").pop());

// Until `pred` holds of the flood's progress, which the hub's own counters show.
async function until(what, pred) {
  const by = Date.now() + EVENTUALLY_MS;
  while (!(await pred())) {
    assert.ok(Date.now() < by, `${what} did not happen`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The hub's threads serving a connection.
function connectionThreads() {
  const tasks = `/proc/${hub.child.pid}/task`;
  let n = 0;
  for (const t of readdirSync(tasks)) {
    try {
      if (readFileSync(`${tasks}/${t}/comm`, "utf8") === "hub-conn\n") n += 1;
    } catch {
      // The thread ended meanwhile.
    }
  }
  return n;
}

// Sign-ins one after another while the flood goes on, each kept open: all connect, those already
// signed in stay, and each answers a call. At most eight: a device holds no more sessions at once.
async function ownerSignsIn(times, pauseMs) {
  const sessions = [];
  try {
    for (let i = 0; i < times; i++) {
      const s = await owner.open();
      assert.equal(s.first.type, "connected", `sign-in ${i}: ${JSON.stringify(s.first)}`);
      sessions.push(s);
      await new Promise((r) => setTimeout(r, pauseMs));
    }
    for (const [i, s] of sessions.entries()) {
      assert.equal(s.ws.readyState, WebSocket.OPEN, `session ${i} was ended`);
      const list = await s.call("conversation.list");
      assert.equal(list.ok, true, `session ${i}: ${JSON.stringify(list)}`);
    }
  } finally {
    for (const s of sessions) s.ws.close();
  }
}

const floods = [
  // Silent upgraded connections, each renewed after 2 s: more than the whole listener holds.
  { name: "silent upgrades renewed every 2 s", slots: 70, holdMs: 2000 },
  // Each opened again the moment the hub closes it: hundreds in flight.
  { name: "a tight reconnect loop", slots: 300, holdMs: 0 },
];

for (const f of floods) {
  test(`another user's ${f.name} does not keep the owner's sign-ins out`, async () => {
    const flood = startFlood({ port: port(), kind: "upgrade", slots: f.slots, holdMs: f.holdMs, seconds: 25, uid: NOBODY });
    try {
      // At work: the hub serves some of its connections (a thread each).
      await until("the flood taking its share", () => connectionThreads() >= 4);
      await ownerSignsIn(8, 300);
    } finally {
      flood.child.kill("SIGTERM");
    }
    const counts = await flood.done;
    assert.ok(counts.opened > f.slots, JSON.stringify(counts));
  });
}

test("64 sign-ins of one read device leave room for the owner's", async () => {
  const reply = await adminRequest(hub.env, { cmd: "pair-new", kind: "device", scope: ["read"] });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const reader = await Device.create(hub, "Reader");
  const paired = await reader.pair(reply.data.code);
  assert.deepEqual(paired.scope, ["read"]);

  const held = [];
  try {
    for (let i = 0; i < 64; i++) {
      const s = await reader.open();
      assert.equal(s.first.type, "connected", `reader sign-in ${i}: ${JSON.stringify(s.first)}`);
      held.push(s);
    }
    // Each sign-in past the eighth ended that device's oldest session, with a word why.
    await until("the reader's older sessions ending", () => held.filter((s) => s.ws.readyState === WebSocket.OPEN).length <= 8);
    const open = held.filter((s) => s.ws.readyState === WebSocket.OPEN);
    const openAt = held.flatMap((s, i) => (s.ws.readyState === WebSocket.OPEN ? [i] : []));
    assert.deepEqual(openAt, [56, 57, 58, 59, 60, 61, 62, 63], "the newest eight stay");
    const bye = await held[0].next((f) => f.type === "bye");
    assert.equal(bye.reason, "too many sessions of this device");
    for (const s of open) assert.equal((await s.call("conversation.list")).ok, true);

    await ownerSignsIn(5, 0);
  } finally {
    for (const s of held) s.ws.close();
  }
});

// utime and stime of the hub, in seconds.
function hubCpuSeconds() {
  const stat = readFileSync(`/proc/${hub.child.pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

test("64 clients reconnecting with incomplete 16 KB heads cost the hub well under one processor", async (t) => {
  const seconds = 8;
  const flood = startFlood({ port: port(), kind: "head", slots: 64, headBytes: 16000, seconds, uid: NOBODY });
  // Measured from when the flood is at work until it ends by itself.
  await until("the flood taking its share", () => connectionThreads() >= 4);
  const cpu0 = hubCpuSeconds();
  const wall0 = Date.now();
  const counts = await flood.done;
  const ratio = (hubCpuSeconds() - cpu0) / ((Date.now() - wall0) / 1000);
  t.diagnostic(`the hub used ${ratio.toFixed(2)} processors: ${JSON.stringify(counts)}`);
  // Each client is closed many times over: the flood went on the whole time.
  assert.ok(counts.opened > 3 * 64, JSON.stringify(counts));
  // Busy neighbours only slow the hub down; they cannot add to its own processor time.
  assert.ok(ratio < 0.5, `the hub used ${ratio.toFixed(2)} processors during the flood (${JSON.stringify(counts)})`);
  // The owner is still served afterwards.
  await ownerSignsIn(1, 0);
});
