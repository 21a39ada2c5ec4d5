// A stand-in for the work-order gateway (ploverd), from what the hub expects of it: a WebSocket
// that takes a "connect" hello with the gateway token, answers "call" frames with "result" frames
// and sends "event" frames of its runs. Loopback only; every frame in and out is logged.
import { createServer as createHttp } from "node:http";
import { createServer as createHttps } from "node:https";
import { WebSocketServer } from "ws";

// options: { token, host = "127.0.0.1", port = 0 (any free one), tls: { cert, key } (PEM contents), log(line) }.
// Returns { port, frames: [{dir, frame}], lines: [], command(line), close() }.
export async function startFakePloverd({ token, host = "127.0.0.1", port = 0, tls, log = () => {} } = {}) {
  const server = tls
    ? createHttps({ cert: tls.cert, key: tls.key })
    : createHttp((req, res) => res.writeHead(404).end());
  const wss = new WebSocketServer({ server, maxPayload: 4 << 20 });
  const fake = {
    port: 0,
    frames: [],
    lines: [],
    run: "run_1",
    // Per method, the answers to give instead of the usual ones, first first.
    planned: new Map(),
    sockets: new Set(),
    // Methods whose calls wait unanswered until "release".
    holding: new Set(),
    held: [],
  };
  const note = (line) => {
    fake.lines.push(line);
    log(line);
  };
  const send = (ws, frame) => {
    const text = typeof frame === "string" ? frame : JSON.stringify(frame);
    fake.frames.push({ dir: "out", text });
    note(`OUT ${text}`);
    ws.send(text);
  };
  const broadcast = (frame) => {
    for (const ws of fake.sockets) if (ws.greeted) send(ws, frame);
  };
  const answer = (ws, call) => {
    if (fake.holding.has(call.op)) return fake.held.push([ws, call]);
    const plans = fake.planned.get(call.op);
    const plan = plans?.shift();
    if (plan === "no-id") return send(ws, { type: "result", id: call.id, ok: true, result: {} });
    if (plan && plan.refuse)
      return send(ws, { type: "result", id: call.id, ok: false, error: plan.message === undefined ? {} : { message: plan.message } });
    if (call.op === "new") return send(ws, { type: "result", id: call.id, ok: true, result: { agent: { id: fake.run } } });
    return send(ws, { type: "result", id: call.id, ok: true, result: {} });
  };

  wss.on("connection", (ws) => {
    fake.sockets.add(ws);
    ws.greeted = false;
    note("CONNECT");
    ws.on("message", (data, binary) => {
      const text = binary ? `<binary ${data.length}>` : data.toString();
      fake.frames.push({ dir: "in", text });
      note(`IN ${text}`);
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        return;
      }
      if (!ws.greeted) {
        if (frame.type === "connect" && frame.token === token) {
          ws.greeted = true;
          note("HELLO ok");
        } else {
          note("HELLO refused");
          ws.close(4001, "bad hello");
        }
        return;
      }
      if (frame.type === "call") answer(ws, frame);
    });
    ws.on("close", (code) => {
      fake.sockets.delete(ws);
      note(`CLOSE ${code}`);
    });
  });

  const event = (kind, data, agent = fake.run) => broadcast({ type: "event", agent, kind, data });
  // One command line; see fake_ploverd_cli.mjs for the list.
  fake.command = (line) => {
    const space = line.indexOf(" ");
    const word = space < 0 ? line : line.slice(0, space);
    const rest = space < 0 ? "" : line.slice(space + 1);
    const plan = (op, p) => fake.planned.set(op, [...(fake.planned.get(op) ?? []), p]);
    switch (word) {
      case "note":
      case "announce":
      case "run_end":
        return event(word, { text: rest });
      case "state":
        return event("state", { state: rest });
      case "error":
      case "budget_stop":
        return event(word, rest ? { message: rest } : {});
      case "approval": {
        const [id, tool, ...action] = rest.split(" ");
        return event("approval_asked", { approval: { id, tool, action: action.join(" "), reason: "the run asks" } });
      }
      case "event":
        return broadcast(rest);
      case "refuse": {
        const [op, ...message] = rest.split(" ");
        return plan(op, { refuse: true, message: message.length ? message.join(" ") : undefined });
      }
      case "new-without-id":
        return plan("new", "no-id");
      case "run":
        fake.run = rest;
        return;
      case "unknown-result":
        return broadcast({ type: "result", id: "g999", ok: false, error: rest ? { message: rest } : {} });
      case "hold":
        fake.holding.add(rest);
        return;
      case "release": {
        fake.holding.clear();
        const held = fake.held.splice(0);
        for (const [ws, call] of held) answer(ws, call);
        return;
      }
      case "close":
        for (const ws of fake.sockets) ws.close(1000, "bye");
        return;
      default:
        throw new Error(`unknown command: ${word}`);
    }
  };
  fake.close = () =>
    new Promise((resolve) => {
      for (const ws of fake.sockets) ws.terminate();
      wss.close();
      server.close(() => resolve());
    });
  await new Promise((resolve) => server.listen(port, host, resolve));
  fake.port = server.address().port;
  return fake;
}
