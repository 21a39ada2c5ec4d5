// A stand-in for Slack as the hub's Slack channel uses it: the Web API (one POST per method under
// "/api/", a Bearer token checked per method) and Socket Mode (a WebSocket whose address
// apps.connections.open hands out, over which envelopes are pushed and acknowledged). Loopback only;
// every call, envelope and acknowledgement is logged.
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

// options: { appToken, botToken, team, userId, user, log(line), port (0: any free one) }.
// Returns { port, calls: [{method, token, body}], acks: [{id, ms}], command(line), push(envelope), close() }.
export async function startFakeSlack({
  appToken = "xapp-test",
  botToken = "xoxb-test",
  team = "T1",
  userId = "UBOT",
  user = "quellmark",
  log = () => {},
  port = 0,
} = {}) {
  const fake = {
    port: 0,
    team,
    userId,
    user,
    calls: [],
    acks: [],
    sockets: new Set(),
    // Per method, the failures to give instead of the usual answers, first first.
    planned: new Map(),
    latencyMs: 0, // how long every call waits for its answer
    sent: new Map(), // envelope id -> when it was pushed (ms, fractional)
    nextEnvelope: 1,
    nextTs: 1,
    socketUrl: null, // an address to hand out instead of the fake's own
    messages: new Map(), // `${channel} ${ts}` -> text, as posted or updated
  };
  const note = (line) => log(line);
  const plan = (method, failure) => {
    if (!fake.planned.has(method)) fake.planned.set(method, []);
    fake.planned.get(method).push(failure);
  };
  const reply = (res, status, body, headers = {}) => {
    const text = typeof body === "string" ? body : JSON.stringify(body);
    res.writeHead(status, { "content-type": typeof body === "string" ? "text/html" : "application/json", ...headers });
    res.end(text);
  };

  const answer = (method, body) => {
    switch (method) {
      case "auth.test": {
        const r = { ok: true, url: "https://fake.slack/", team_id: fake.team, user_id: fake.userId };
        if (fake.user !== null) r.user = fake.user;
        if (fake.team === null) delete r.team_id;
        if (fake.userId === null) delete r.user_id;
        return r;
      }
      case "apps.connections.open": {
        const ticket = Math.random().toString(36).slice(2);
        return { ok: true, url: fake.socketUrl ?? `ws://127.0.0.1:${fake.port}/link?ticket=${ticket}` };
      }
      case "chat.postMessage": {
        const ts = `1700000000.${String(fake.nextTs++).padStart(6, "0")}`;
        fake.messages.set(`${body.channel} ${ts}`, body.text);
        return { ok: true, channel: body.channel, ts };
      }
      case "chat.update":
        fake.messages.set(`${body.channel} ${body.ts}`, body.text);
        return { ok: true, channel: body.channel, ts: body.ts };
      case "conversations.open":
        return { ok: true, channel: { id: `D${String(body.users ?? "")}` } };
      default:
        return { ok: false, error: "unknown_method" };
    }
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const match = /^\/api\/([A-Za-z.]+)$/.exec(req.url ?? "");
      if (req.method !== "POST" || !match) return reply(res, 404, "<html><body>not found</body></html>");
      const method = match[1];
      const auth = req.headers.authorization ?? "";
      const token = auth.startsWith("Bearer ") ? auth.slice(7) : "";
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString());
      } catch {
        body = null;
      }
      const call = { method, token, body, at: performance.now() };
      fake.calls.push(call);
      note(`CALL ${JSON.stringify({ method, token, body })}`);
      const wanted = method === "apps.connections.open" ? appToken : botToken;
      const failure = fake.planned.get(method)?.shift();
      if (failure) {
        if (failure.kind === "html") return reply(res, 500, "<html><body>Internal error</body></html>", failure.headers);
        if (failure.kind === "ratelimit")
          return reply(res, 429, { ok: false, error: "ratelimited" }, { "Retry-After": failure.after });
        if (failure.kind === "stall") return; // never answered; the client's time limit ends it
        if (failure.kind !== "delay")
          return reply(res, 200, failure.error === undefined ? { ok: false } : { ok: false, error: failure.error });
      }
      const normal = () => {
        if (token !== wanted) return reply(res, 200, { ok: false, error: "invalid_auth" });
        if (body === null || typeof body !== "object" || Array.isArray(body))
          return reply(res, 200, { ok: false, error: "invalid_json" });
        reply(res, 200, answer(method, body));
      };
      const wait = failure?.kind === "delay" ? failure.ms : fake.latencyMs;
      if (wait > 0) setTimeout(normal, wait);
      else normal();
    });
  });

  const wss = new WebSocketServer({ server, path: "/link" });
  wss.on("connection", (ws) => {
    fake.sockets.add(ws);
    note("SOCKET open");
    ws.on("message", (data, binary) => {
      const text = binary ? `<binary ${data.length}>` : data.toString();
      const now = performance.now();
      let id = null;
      try {
        id = JSON.parse(text).envelope_id ?? null;
      } catch {
        id = null;
      }
      const pushed = id !== null ? fake.sent.get(id) : undefined;
      if (pushed !== undefined) {
        const ms = now - pushed;
        fake.acks.push({ id, ms });
        note(`ACK ${id} ${ms.toFixed(3)}`);
      } else note(`WSIN ${text}`);
    });
    ws.on("close", () => {
      fake.sockets.delete(ws);
      note("SOCKET close");
    });
  });

  // Sends one envelope to every open socket; an envelope id is filled in when it has none.
  fake.push = (envelope) => {
    const e = { ...envelope };
    if (e.envelope_id === undefined) e.envelope_id = `e${fake.nextEnvelope++}`;
    const text = JSON.stringify(e);
    if (e.envelope_id !== null) fake.sent.set(e.envelope_id, performance.now());
    for (const ws of fake.sockets) ws.send(text);
    note(`PUSH ${text}`);
    return e.envelope_id;
  };
  const eventEnvelope = (event) => ({
    type: "events_api",
    payload: { team_id: fake.team, event: { ts: `1700000100.${String(fake.nextTs++).padStart(6, "0")}`, ...event } },
  });
  fake.dm = (user, text) => fake.push(eventEnvelope({ type: "message", channel_type: "im", channel: `D${user}`, user, text }));
  fake.mention = (channel, user, text) =>
    fake.push(eventEnvelope({ type: "app_mention", channel, user, text: `<@${fake.userId}> ${text}` }));
  fake.press = (user, channel, value) =>
    fake.push({
      type: "interactive",
      payload: { type: "block_actions", team: { id: fake.team }, user: { id: user }, channel: { id: channel }, actions: [{ value }] },
    });
  fake.slash = (user, channel, text) =>
    fake.push({ type: "slash_commands", payload: { team_id: fake.team, user_id: user, user_name: user, channel_id: channel, text } });
  fake.dropSockets = () => {
    for (const ws of fake.sockets) ws.terminate();
  };

  // One command line, as the CLI and the tests give them:
  //   dm USER TEXT | mention CHANNEL USER TEXT | slash USER CHANNEL TEXT | press USER CHANNEL VALUE
  //   push JSON                     an envelope as written (an envelope id is added when missing)
  //   fail METHOD [ERROR]           the next call of METHOD answers {"ok": false[, "error"]}
  //   html METHOD [RETRY-AFTER]     the next call of METHOD answers an HTML 500 page
  //   ratelimit METHOD SECONDS      the next call of METHOD answers 429 with that Retry-After
  //   stall METHOD                  the next call of METHOD is never answered
  //   delay METHOD MS               the next call of METHOD is answered after MS milliseconds
  //   latency MS                    every call from now on is answered after MS milliseconds
  //   team ID | user NAME|- | userid ID|-   what auth.test answers ("-": left out)
  //   socket-url URL|-              the address apps.connections.open hands out ("-": its own)
  //   close                         closes every Socket Mode connection at once
  fake.command = (line) => {
    const [command, ...rest] = line.trim().split(" ");
    const arg = (i) => rest[i];
    const tail = (i) => rest.slice(i).join(" ");
    switch (command) {
      case "dm":
        return fake.dm(arg(0), tail(1));
      case "mention":
        return fake.mention(arg(0), arg(1), tail(2));
      case "slash":
        return fake.slash(arg(0), arg(1), tail(2));
      case "press":
        return fake.press(arg(0), arg(1), arg(2));
      case "push":
        return fake.push(JSON.parse(tail(0)));
      case "fail":
        return plan(arg(0), { kind: "error", error: rest.length > 1 ? tail(1) : undefined });
      case "html":
        return plan(arg(0), { kind: "html", headers: arg(1) !== undefined ? { "Retry-After": arg(1) } : {} });
      case "ratelimit":
        return plan(arg(0), { kind: "ratelimit", after: arg(1) });
      case "stall":
        return plan(arg(0), { kind: "stall" });
      case "delay":
        return plan(arg(0), { kind: "delay", ms: Number(arg(1)) });
      case "latency":
        fake.latencyMs = Number(arg(0)) || 0;
        return;
      case "team":
        fake.team = arg(0) === "-" ? null : arg(0);
        return;
      case "user":
        fake.user = arg(0) === "-" ? null : tail(0);
        return;
      case "userid":
        fake.userId = arg(0) === "-" ? null : arg(0);
        return;
      case "socket-url":
        fake.socketUrl = arg(0) === "-" ? null : arg(0);
        return;
      case "close":
        return fake.dropSockets();
      default:
        throw new Error(`unknown command ${command}`);
    }
  };
  fake.close = () =>
    new Promise((resolve) => {
      fake.dropSockets();
      wss.close();
      server.close(() => resolve());
    });

  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  fake.port = server.address().port;
  return fake;
}
