// A fake of the Anthropic Messages API on loopback, for driving the real Claude Code CLI in tests.
//
//   const api = await startFakeMessagesApi((req) => ({ text: "Hello" }));
//   api.url        base URL to give the CLI as ANTHROPIC_BASE_URL
//   api.requests   every POST /v1/messages body received, oldest first
//   api.close()
//
// `respond(req)` chooses each reply from the request: req.body (the parsed JSON), req.lastUser
// (the last role=user message), req.lastUserText (its text blocks joined, or its string content)
// and req.toolResults (its tool_result blocks). It returns one plan, or a promise of one:
//   { text, chunks?, chunkDelayMs? }   a text answer, streamed in `chunks` pieces
//   { tool: { name, input } }          a tool_use block (stop_reason "tool_use")
//   { delayMs, ...plan }               waits before answering
//   { status, error: { type, message } }  an HTTP error with the API's error body
// Streaming requests get server-sent events, others one JSON message. Requests to any other
// path get 404; count_tokens gets a fixed count.
import http from "node:http";

let ids = 0;
const nextId = (prefix) => `${prefix}_${(++ids).toString(36).padStart(6, "0")}`;

function userText(message) {
  if (!message) return "";
  if (typeof message.content === "string") return message.content;
  if (!Array.isArray(message.content)) return "";
  return message.content
    .filter((b) => b && b.type === "text" && typeof b.text === "string")
    .map((b) => b.text)
    .join("\n");
}

function describe(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const lastUser = [...messages].reverse().find((m) => m && m.role === "user");
  const toolResults =
    lastUser && Array.isArray(lastUser.content) ? lastUser.content.filter((b) => b && b.type === "tool_result") : [];
  return { body, lastUser, lastUserText: userText(lastUser), toolResults };
}

function blocksOf(plan) {
  if (plan.tool) return [{ type: "tool_use", id: nextId("toolu"), name: plan.tool.name, input: plan.tool.input ?? {} }];
  return [{ type: "text", text: plan.text ?? "" }];
}

function messageOf(body, blocks, stopReason) {
  return {
    id: nextId("msg"),
    type: "message",
    role: "assistant",
    model: body.model ?? "claude-fake",
    content: blocks,
    stop_reason: stopReason,
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 5 },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function stream(res, body, plan) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const blocks = blocksOf(plan);
  const stopReason = plan.tool ? "tool_use" : "end_turn";
  const start = messageOf(body, [], null);
  send("message_start", { message: { ...start, usage: { input_tokens: 10, output_tokens: 1 } } });
  blocks.forEach((block, index) => {
    if (block.type === "text") {
      send("content_block_start", { index, content_block: { type: "text", text: "" } });
    } else {
      send("content_block_start", { index, content_block: { ...block, input: {} } });
    }
  });
  for (const [index, block] of blocks.entries()) {
    if (block.type === "text") {
      const n = Math.max(1, plan.chunks ?? 1);
      const size = Math.ceil(block.text.length / n) || 1;
      for (let at = 0; at < block.text.length || at === 0; at += size) {
        send("content_block_delta", { index, delta: { type: "text_delta", text: block.text.slice(at, at + size) } });
        if (plan.chunkDelayMs) await sleep(plan.chunkDelayMs);
        if (res.destroyed) return;
        if (block.text.length === 0) break;
      }
    } else {
      send("content_block_delta", { index, delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) } });
    }
    send("content_block_stop", { index });
  }
  send("message_delta", { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 5 } });
  send("message_stop", {});
  res.end();
}

export async function startFakeMessagesApi(respond) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (c) => (raw += c));
    req.on("end", async () => {
      const url = new URL(req.url, "http://x");
      if (req.method === "POST" && url.pathname === "/v1/messages/count_tokens") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ input_tokens: 10 }));
        return;
      }
      if (req.method !== "POST" || url.pathname !== "/v1/messages") {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: "not here" } }));
        return;
      }
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ type: "error", error: { type: "invalid_request_error", message: "not JSON" } }));
        return;
      }
      requests.push(body);
      let plan;
      try {
        plan = (await respond(describe(body))) ?? { text: "" };
      } catch (e) {
        plan = { status: 500, error: { type: "api_error", message: String(e) } };
      }
      if (plan.delayMs) await sleep(plan.delayMs);
      if (res.destroyed) return;
      if (plan.status) {
        res.writeHead(plan.status, { "content-type": "application/json" });
        res.end(JSON.stringify({ type: "error", error: plan.error ?? { type: "api_error", message: "error" } }));
        return;
      }
      if (body.stream) {
        await stream(res, body, plan);
      } else {
        const blocks = blocksOf(plan);
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(messageOf(body, blocks, plan.tool ? "tool_use" : "end_turn")));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
