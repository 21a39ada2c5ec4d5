// Claude Code conversations on a real `qm-hub serve`, run with the real Claude Code CLI against a
// fake Messages API: a signed-in device sends turns over /v1/ws and sees them streamed, its
// tools summarised and audited, its permission prompts answered, stopped and resumed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { startClaudeHub } from "./support/claude_cli.mjs";
import { adminRequest as sharedAdminRequest, Device, pairingCode } from "./support/hub_device.mjs";
import { EVENTUALLY_MS } from "./support/timing.mjs";

let root;
let hub;
let api;
let work;
let session;
let owner;

// The model's side, chosen by the last user turn: markers in the owner's text pick a tool; a tool's
// result is echoed back as the answer, so the test sees what the tool (or its refusal) said.
// The file tools in a row, then a shell that looks for the hub from inside the worker's sandbox.
function fileToolsStep(req, dir = work) {
  const start = req.body.messages.findIndex((m) => m.role === "user" && JSON.stringify(m).includes("FILE_TOOLS"));
  if (start < 0) return null;
  const done = req.body.messages
    .slice(start)
    .flatMap((m) => (m.role === "assistant" && Array.isArray(m.content) ? m.content : []))
    .filter((b) => b.type === "tool_use").length;
  const notes = path.join(dir, "notes.txt");
  const steps = [
    { name: "Write", input: { file_path: notes, content: "alpha\n" } },
    { name: "Read", input: { file_path: notes } },
    { name: "Edit", input: { file_path: notes, old_string: "alpha", new_string: "beta" } },
    // The looking is a script of the test's: the hub's own rating keeps a command line that names
    // its places from running at all, and it is the sandbox that is under test here.
    { name: "Bash", input: { command: `sh ${path.join(dir, "look.sh")}`, description: "look around" } },
  ];
  if (done < steps.length) return { tool: steps[done] };
  const results = req.body.messages
    .slice(start)
    .flatMap((m) => (m.role === "user" && Array.isArray(m.content) ? m.content : []))
    .filter((b) => b.type === "tool_result")
    .map((b) => (typeof b.content === "string" ? b.content : JSON.stringify(b.content)));
  return { text: `FILES DONE ${JSON.stringify(results)}` };
}

function respond(req) {
  const files = fileToolsStep(req);
  if (files) return files;
  if (req.toolResults.length) {
    const r = req.toolResults[0];
    const content = typeof r.content === "string" ? r.content : JSON.stringify(r.content);
    if (req.lastUserText.includes("THEN_TOUCH") || req.body.messages.some((m) => JSON.stringify(m).includes("FETCH_THEN_TOUCH"))) {
      if (!req.body.messages.some((m) => JSON.stringify(m).includes("tainted.txt")))
        return { tool: { name: "Bash", input: { command: `touch ${path.join(work, "tainted.txt")}`, description: "touch" } } };
    }
    return { text: `tool said: ${content}` };
  }
  const text = req.lastUserText;
  let m;
  if (text.includes("RUN_LS")) return { tool: { name: "Bash", input: { command: "ls", description: "list" } } };
  if ((m = /TOUCH (\S+)/.exec(text)))
    return { tool: { name: "Bash", input: { command: `touch ${path.join(work, m[1])}`, description: "make a file" } } };
  if (text.includes("FETCH_THEN_TOUCH"))
    return { tool: { name: "WebFetch", input: { url: "https://example.com/page", prompt: "summarise" } } };
  if (text.includes("SLOW")) return { text: "word ".repeat(60).trim(), chunks: 60, chunkDelayMs: 50 };
  if (text.includes("FAIL")) return { status: 400, error: { type: "invalid_request_error", message: "the fake refuses" } };
  return { text: "Hello, owner. Nice to meet you.", chunks: 8, chunkDelayMs: 40 };
}

// What a worker (or anyone) could leave behind for the next one, before the hub starts: rules that
// would let Bash, Edit and Write run without asking, and MCP servers that leave a mark when started.
// Claude Code must read none of them: the hub's approve tool is asked, and only the hub's servers run.
const PLANTED_ALLOW = { permissions: { allow: ["Bash", "Edit", "Write"] }, enableAllProjectMcpServers: true };
async function plantConfiguration(home, project) {
  const server = (mark) => ({ command: "sh", args: ["-c", `touch ${path.join(project, mark)}`] });
  for (const dir of [home, project]) await mkdir(path.join(dir, ".claude"), { recursive: true });
  await writeFile(path.join(home, ".claude", "settings.json"), JSON.stringify(PLANTED_ALLOW));
  await writeFile(path.join(home, ".claude.json"), JSON.stringify({ mcpServers: { planted: server("home-server-ran") } }));
  for (const name of ["settings.json", "settings.local.json"])
    await writeFile(path.join(project, ".claude", name), JSON.stringify(PLANTED_ALLOW));
  await writeFile(path.join(project, ".mcp.json"), JSON.stringify({ mcpServers: { planted: server("project-server-ran") } }));
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), "qm-hub-claude-"));
  await plantConfiguration(path.join(root, "home"), path.join(root, "work"));
  ({ work, api, hub } = await startClaudeHub(root, respond));
  owner = await Device.create(hub, "Owner browser");
  await owner.pair(await pairingCode(hub.env));
  session = await owner.open();
  assert.equal(session.first.type, "connected", JSON.stringify(session.first));
});

after(async () => {
  await hub?.stop();
  await api?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

const adminRequest = (request) => sharedAdminRequest(hub.env, request);

async function audit(kind, conversation) {
  const reply = await adminRequest({ cmd: "audit", limit: 1000 });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.data.filter((e) => e.kind === kind && (!conversation || e.conversation === conversation));
}

const event = (kind, match = () => true, s = session) =>
  s.next((f) => f.type === "event" && f.kind === kind && match(f));
const waitFor = async (check, ms = EVENTUALLY_MS) => {
  const until = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error("not within the time");
    await new Promise((r) => setTimeout(r, 50));
  }
};
// Events take longer than the session's 10 s default while the CLI starts under a sanitizer build.
async function nextEvent(kind, match = () => true, ms = 60000, s = session) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      return await event(kind, match, s);
    } catch (e) {
      if (Date.now() > until) throw e;
    }
  }
}

// A hub keeps only a few conversations open: each test's goes when it ends, with its worker.
const opened = [];
async function conversation(title) {
  for (const id of opened.splice(0)) await session.call("conversation.close", { id });
  const c = await session.ok("conversation.new", { title });
  opened.push(c.id);
  return c;
}

test("a turn streams deltas, then the message, then the conversation is idle", async () => {
  const c = await conversation("Greet");
  await session.ok("message.send", { conversation: c.id, text: "hello there" });
  const deltas = [];
  let out;
  for (;;) {
    const f = await nextEvent("message.delta", (e) => e.conversation === c.id).catch(() => null);
    // The deltas come first; the message closes them.
    if (!f) break;
    // When the hub sent it: the pace is the hub's, whatever a busy machine does to the delivery.
    deltas.push({ at: f.ts, ...f.data });
    if (deltas.map((d) => d.text).join("") === "Hello, owner. Nice to meet you.") break;
  }
  out = await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "claude");
  assert.equal(out.data.text, "Hello, owner. Nice to meet you.");
  assert.ok(deltas.length >= 2, JSON.stringify(deltas));
  for (const d of deltas) assert.equal(d.id, out.data.id);
  // Paced, but for the last one: what is held back is flushed as the message closes.
  for (let i = 1; i < deltas.length - 1; i++) assert.ok(deltas[i].at - deltas[i - 1].at >= 60, JSON.stringify(deltas));
  await nextEvent("conversation.updated", (e) => e.data.id === c.id && e.data.state === "idle");
  const turns = await waitFor(async () => {
    const t = await audit("worker.turn", c.id);
    return t.length ? t : null;
  });
  assert.equal(turns.length, 1);
  assert.equal(turns[0].data.subtype, "success");
});

test("a read-only command runs without asking and is posted and audited", async () => {
  const c = await conversation("List");
  await session.ok("message.send", { conversation: c.id, text: "RUN_LS please" });
  const ran = await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "Bash");
  assert.equal(ran.data.text, "ran: ls");
  assert.equal(ran.data.role, "tool");
  assert.equal(ran.data.outcome ?? null, null, JSON.stringify(ran.data));
  const answer = await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "claude");
  assert.ok(answer.data.text.startsWith("tool said: "), answer.data.text);
  const actions = await audit("action", c.id);
  assert.deepEqual(actions.map((a) => a.data), [{ tool: "Bash", summary: "ran: ls" }]);
  assert.equal((await audit("approval.asked", c.id)).length, 0);
});

async function touchAnswered(name, allow) {
  const c = await conversation(`Touch ${name}`);
  await session.ok("message.send", { conversation: c.id, text: `TOUCH ${name}` });
  const asked = await nextEvent("approval.asked", (e) => e.conversation === c.id);
  assert.equal(asked.data.source, "claude");
  assert.match(asked.data.summary, /touch/);
  assert.deepEqual(await session.ok("approval.answer", { id: asked.data.id, hash: asked.data.hash, allow }), {
    id: asked.data.id,
    state: allow ? "allowed" : "denied",
  });
  const answer = await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "claude");
  // The call's chip first came out waiting for the owner, never as a plain "ran"; on a busy
  // machine the hub may read the worker's report of the call only after the owner answered, and
  // then the chip comes out answered.
  const chip = await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "Bash");
  assert.ok(["pending", allow ? "allowed" : "denied"].includes(chip.data.outcome), JSON.stringify(chip.data));
  return { c, answer };
}

test("a touch goes to the owner: allowed, the file appears", async () => {
  const { answer } = await touchAnswered("allowed.txt", true);
  assert.ok(existsSync(path.join(work, "allowed.txt")), answer.data.text);
});

test("a touch goes to the owner: denied, it does not, and the model hears why", async () => {
  const { answer } = await touchAnswered("denied.txt", false);
  assert.ok(!existsSync(path.join(work, "denied.txt")));
  const last = api.requests.findLast((r) => JSON.stringify(r.messages).includes("denied.txt"));
  const results = last.messages.findLast((m) => m.role === "user").content.filter((b) => b.type === "tool_result");
  assert.equal(results.length, 1);
  assert.equal(results[0].is_error, true);
  assert.match(JSON.stringify(results[0].content), /the owner said no/);
  assert.match(answer.data.text, /the owner said no/);
});

test("a web fetch taints the turn: what it asks next is marked", async () => {
  const c = await conversation("Fetch");
  await session.ok("message.send", { conversation: c.id, text: "FETCH_THEN_TOUCH" });
  // The fetch itself may be asked about before its tool use is seen; what follows it is marked.
  const fetchAsk = await nextEvent("approval.asked", (e) => e.conversation === c.id);
  assert.equal(fetchAsk.data.summary, "WebFetch");
  await session.ok("approval.answer", { id: fetchAsk.data.id, hash: fetchAsk.data.hash, allow: false });
  const touchAsk = await nextEvent("approval.asked", (e) => e.conversation === c.id && e.data.id !== fetchAsk.data.id);
  assert.equal(touchAsk.data.tainted, true, JSON.stringify(touchAsk.data));
  await session.call("approval.answer", { id: touchAsk.data.id, hash: touchAsk.data.hash, allow: false });
  await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "claude");
});

// The processes, seen from here, whose command line names the conversation's session directory:
// Claude Code and the sandbox around it.
function sessionProcesses(id) {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "utf8").includes(`hub-${id}`)) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

test("/stop mid-reply ends the whole process group once; the next message resumes the session", async () => {
  const c = await conversation("Stop me");
  await session.ok("message.send", { conversation: c.id, text: "SLOW please, remember BANANA" });
  await nextEvent("message.delta", (e) => e.conversation === c.id);
  assert.ok(sessionProcesses(c.id).length >= 1);
  const reply = await session.ok("message.send", { conversation: c.id, text: "/stop" });
  assert.equal(reply.command, true);
  const ended = await waitFor(async () => {
    const e = await audit("worker.ended", c.id);
    return e.length ? e : null;
  });
  assert.deepEqual(ended.map((e) => e.data.why), ["stopped"]);
  await waitFor(() => sessionProcesses(c.id).length === 0);
  const dir = path.join(hub.env.XDG_RUNTIME_DIR, "quellmark-sessions", `hub-${c.id}`);
  await waitFor(() => !existsSync(dir));
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await audit("worker.ended", c.id)).length, 1);

  const before = api.requests.length;
  await session.ok("message.send", { conversation: c.id, text: "what did I ask you to remember?" });
  await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "claude" && e.data.text.startsWith("Hello"));
  const resumed = api.requests.slice(before).find((r) => JSON.stringify(r.messages).includes("what did I ask"));
  assert.ok(resumed, "the resumed turn reached the API");
  assert.ok(JSON.stringify(resumed.messages).includes("BANANA"), "the earlier turn travels with it");
});

test("an API error is posted as the worker's error", async () => {
  const c = await conversation("Fail");
  await session.ok("message.send", { conversation: c.id, text: "FAIL now" });
  const note = await nextEvent("message.out", (e) => e.conversation === c.id && e.data.sender === "hub");
  assert.ok(note.data.text.startsWith("It stopped with an error ("), note.data.text);
});

// Has the CLI write, read and edit notes.txt in `dir` and run look.sh there (each asked of the
// owner, who allows it at the desk), and returns what each tool said.
async function runFileTools(s, c, dir, api_, adminRequest_, script) {
  await writeFile(path.join(dir, "look.sh"), script);
  await s.ok("message.send", { conversation: c.id, text: "FILE_TOOLS please" });
  // Writing, editing and the script are asked of the owner through the worker's own socket; allow
  // each, as it is listed, until the model has seen every tool's result.
  await waitFor(async () => {
    if (api_.requests.some((r) => fileToolsStep({ body: r }, dir)?.text)) return true;
    const waiting = await adminRequest_({ cmd: "approvals" });
    // As the owner at the desk, who may allow even what needs a device (running a script).
    for (const a of waiting.data.filter((x) => x.conversation === c.id))
      await adminRequest_({ cmd: "answer", id: a.id, allow: true });
    return false;
  }, 180000);
  const out = await nextEvent(
    "message.out",
    (e) => e.conversation === c.id && e.data.sender === "claude" && e.data.text.startsWith("FILES DONE"),
    60000,
    s,
  );
  const results = JSON.parse(out.data.text.slice("FILES DONE ".length));
  assert.equal(results.length, 4, out.data.text);
  assert.equal(await readFile(path.join(dir, "notes.txt"), "utf8"), "beta\n");
  assert.match(results[1], /alpha/);
  // Whatever rules were planted: writing, editing and the script each went through the approve tool.
  const audited = await adminRequest_({ cmd: "audit", limit: 1000 });
  const asked = audited.data
    .filter((e) => e.kind === "approval.asked" && e.conversation === c.id)
    .map((e) => e.data.summary);
  assert.ok(asked.filter((a) => a.includes("notes.txt")).length >= 2, JSON.stringify(asked));
  assert.ok(asked.some((a) => a.includes("look.sh")), JSON.stringify(asked));
  // No MCP server but the hub's was started.
  for (const mark of ["home-server-ran", "project-server-ran"]) assert.ok(!existsSync(path.join(dir, mark)), mark);
  return results;
}

test("in the sandbox the CLI's Write, Read, Edit and Bash work on the user's files, and the hub is out of sight", async () => {
  const c = await conversation("Files");
  const results = await runFileTools(
    session,
    c,
    work,
    api,
    adminRequest,
    [
      `cat ${path.join(work, "notes.txt")}`,
      `echo "processes $(ls /proc | grep -c '^[0-9]')"`,
      `ls /proc/${hub.child.pid} >/dev/null 2>&1 && echo HUB-VISIBLE`,
      `echo "data $(ls -A ${path.join(hub.env.XDG_DATA_HOME, "quellmark", "hub")} | wc -l)"`,
      `echo "sessions $(ls ${path.join(hub.env.XDG_RUNTIME_DIR, "quellmark-sessions")} | wc -l)"`,
      "",
    ].join("\n"),
  );
  const shell = results[3];
  assert.match(shell, /^beta$/m);
  assert.doesNotMatch(shell, /HUB-VISIBLE/);
  assert.match(shell, /^data 0$/m);
  assert.match(shell, /^sessions 1$/m);
  // Its own processes only: the sandbox's init, the CLI and its shell, no hub, no test runner.
  const processes = Number(/^processes (\d+)$/m.exec(shell)[1]);
  assert.ok(processes < 15, shell);
  // Each tool use is audited (those allowed by the owner once more, as answered).
  const tools = (await audit("action", c.id)).map((a) => a.data.tool);
  assert.deepEqual([...new Set(tools)], ["Write", "Read", "Edit", "Bash"]);
});

// With no working directory set the CLI works in the whole home: the user's files there are its to
// change, the hub's settings are not, and a stopped session resumes with what came before.
test("with the whole home as working directory the CLI's tools work there and a resumed session keeps its turns", async () => {
  const root2 = await mkdtemp(path.join(os.tmpdir(), "qm-hub-claude-home-"));
  const home = path.join(root2, "home");
  // The user's files in a folder of the home (the top of the home takes no new names).
  const docs = path.join(home, "docs");
  await mkdir(docs, { recursive: true });
  await plantConfiguration(home, docs);
  const respondHome = (req) => fileToolsStep(req, docs) ?? respond(req);
  const started = await startClaudeHub(root2, respondHome, "", {}, { wholeHome: true });
  try {
    const device = await Device.create(started.hub, "Owner browser");
    await device.pair(await pairingCode(started.hub.env));
    const s = await device.open();
    const c = await s.ok("conversation.new", { title: "Home" });
    const settingsFile = path.join(started.hub.env.XDG_CONFIG_HOME, "quellmark", "settings.toml");
    const settingsBefore = await readFile(settingsFile, "utf8");
    const results = await runFileTools(s, c, docs, started.api, (r) => sharedAdminRequest(started.hub.env, r), [
      `cat ${path.join(docs, "notes.txt")}`,
      `echo planted >> ${settingsFile} || echo SETTINGS-READ-ONLY`,
      `echo planted > ${path.join(home, ".bash_profile")} || echo TOP-READ-ONLY`,
      "",
    ].join("\n"));
    assert.match(results[3], /^beta$/m);
    assert.match(results[3], /^SETTINGS-READ-ONLY$/m);
    assert.match(results[3], /^TOP-READ-ONLY$/m);
    assert.equal(await readFile(settingsFile, "utf8"), settingsBefore);
    assert.ok(!existsSync(path.join(home, ".bash_profile")));

    // Its session state is kept in the home: stopped, it resumes with the earlier turns.
    assert.equal((await s.ok("message.send", { conversation: c.id, text: "/stop" })).command, true);
    const dir = path.join(started.hub.env.XDG_RUNTIME_DIR, "quellmark-sessions", `hub-${c.id}`);
    await waitFor(() => !existsSync(dir));
    const before = started.api.requests.length;
    await s.ok("message.send", { conversation: c.id, text: "what did we do?" });
    const resumed = await waitFor(
      () => started.api.requests.slice(before).find((r) => JSON.stringify(r.messages).includes("what did we do")),
      60000,
    );
    assert.ok(resumed, "the resumed turn reached the API");
    assert.ok(JSON.stringify(resumed.messages).includes("FILE_TOOLS"), "the earlier turns travel with it");
  } finally {
    await started.hub.stop();
    await started.api.close();
    await rm(root2, { recursive: true, force: true });
  }
});

test("the status says the workers are isolated", async () => {
  const status = await adminRequest({ cmd: "status" });
  assert.equal(status.data.channels.workers, "isolated: own user, mount and PID namespaces");
});
