// A stand-in for the Telegram Bot API on loopback (plain http on 127.0.0.1), for the hub's tests.
//
//   const tg = await startTelegram({ token: "123:abc" });
//   tg.base                     the api base to give the hub ("http://127.0.0.1:<port>")
//   tg.calls                    every request: { at (ms since start), wall (ms since the epoch),
//                               mono (the monotonic clock in ms, with fractions), method, path,
//                               body } in arrival order; a getUpdates answered with updates also
//                               has { answered (mono when it was answered), ids (their update_id) };
//                               a sendDocument's body is its parsed form (see below)
//   tg.say(user, text)          a private message from `user`, handed to the next getUpdates
//   tg.press(user, data)        a button press by `user` in the private chat
//   tg.fail(method, kind, arg)  the next call of `method` ("*": any) gets a scripted answer:
//       notmod                  400 "Bad Request: message is not modified: ..."
//       flood N                 429 with parameters.retry_after N (any JSON text)
//       401 | 404 | 409         Telegram's refusals
//       502                     an HTML error page with status 502
//       huge                    a reply body over 4 MiB
//       stall                   not answered until release() or close
//       close                   the connection closed without a reply
//       id missing|fraction|big a sendMessage answered with an odd message_id
//   tg.update(update)           an update of any shape (its update_id given or the next one)
//   tg.batch(list)              the next getUpdates answers exactly this result list
//   tg.addFile(id, path, bytes) getFile of `id` gives `path`; GET /file/bot<token>/<path> the bytes
//                               (a scripted fail of the method "download" answers the download)
//   tg.webhook = url            what getWebhookInfo reports
//   tg.username = null          getMe without a username
//   tg.refuseHtml = true        every parse_mode HTML request gets 400 "can't parse entities"
//   tg.delayMs = n              every call is answered n ms late
//   tg.release()                the stalled calls end: their connections close without a reply
//   tg.close()
//
// It answers POST /bot<token>/<method> for getMe, getWebhookInfo, setMyCommands, getUpdates (held
// open up to its timeout, answered at once when an update is injected), sendMessage (message ids
// increase), editMessageText (400 "message is not modified" for the text and markup shown),
// sendChatAction, answerCallbackQuery and sendDocument (multipart/form-data, parsed strictly).
// Another token gets 401, another path 404.
import http from "node:http";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// CLOCK_MONOTONIC in milliseconds, the clock a C++ steady_clock reads too: times taken here and
// in another process on this machine compare.
const mono = () => Number(process.hrtime.bigint()) / 1e6;

// multipart/form-data as RFC 7578 writes it, CRLF everywhere, nothing before the first delimiter.
// Each part: { name, filename?, type?, headers: [lines], content }; `wellFormed` says whether the
// whole body followed the rules, `error` why not.
export function parseMultipart(raw, contentType) {
  const m = /^multipart\/form-data; boundary=(.+)$/.exec(contentType ?? "");
  if (!m) return { wellFormed: false, error: "no boundary", parts: [] };
  const boundary = m[1];
  const delimiter = `--${boundary}`;
  const closing = `\r\n${delimiter}--\r\n`;
  if (!raw.startsWith(`${delimiter}\r\n`)) return { wellFormed: false, error: "no opening delimiter", parts: [], boundary };
  if (!raw.endsWith(closing)) return { wellFormed: false, error: "no closing delimiter", parts: [], boundary };
  const inner = raw.slice(delimiter.length + 2, raw.length - closing.length);
  const parts = [];
  for (const chunk of inner.split(`\r\n${delimiter}\r\n`)) {
    const headEnd = chunk.indexOf("\r\n\r\n");
    if (headEnd < 0) return { wellFormed: false, error: "a part without a blank line", parts, boundary };
    const headers = chunk.slice(0, headEnd).split("\r\n");
    const part = { headers, content: chunk.slice(headEnd + 4) };
    for (const h of headers) {
      const d = /^Content-Disposition: form-data; name="([^"]*)"(?:; filename="([^"]*)")?$/.exec(h);
      const t = /^Content-Type: (.+)$/.exec(h);
      if (d) {
        part.name = d[1];
        if (d[2] !== undefined) part.filename = d[2];
      } else if (t) part.type = t[1];
      else return { wellFormed: false, error: `odd header ${JSON.stringify(h)}`, parts, boundary };
    }
    if (part.name === undefined) return { wellFormed: false, error: "a part without a name", parts, boundary };
    parts.push(part);
  }
  return { wellFormed: true, parts, boundary };
}

export async function startTelegram({ token = "123456:fake-token", host = "127.0.0.1", port = 0 } = {}) {
  const started = Date.now();
  const scripted = [];
  const shown = new Map(); // "chat:message" -> what the message shows
  const updates = [];
  const waiters = new Set();
  const sockets = new Set();
  const stalled = new Set();
  let nextUpdate = 1;
  let nextMessage = 1;
  const batches = [];
  const files = new Map(); // file_id -> { path, bytes }

  const tg = {
    base: "",
    port: 0,
    token,
    calls: [],
    refuseHtml: false,
    webhook: "",
    username: "quellmark_test_bot",
    update(update) {
      inject(update);
    },
    batch(list) {
      batches.push(list);
      for (const w of [...waiters]) w();
    },
    addFile(id, path, bytes) {
      files.set(id, { path, bytes: Buffer.from(bytes) });
    },
    delayMs: 0,
    onCall: null, // called with each call as it is logged
    fail(method, kind, arg) {
      scripted.push({ method, kind, arg });
    },
    say(user, text) {
      const id = Number(user);
      inject({
        message: {
          message_id: nextMessage++,
          from: { id, is_bot: false, first_name: "User", username: `user${user}` },
          chat: { id, type: "private" },
          date: Math.floor(Date.now() / 1000),
          text,
        },
      });
    },
    press(user, data) {
      const id = Number(user);
      inject({
        callback_query: {
          id: `cb${nextUpdate}`,
          from: { id, is_bot: false, first_name: "User" },
          message: { message_id: 1, chat: { id, type: "private" } },
          data,
        },
      });
    },
    release() {
      for (const s of stalled) s.destroy();
      stalled.clear();
    },
    async close() {
      for (const w of waiters) w();
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };

  function inject(update) {
    updates.push({ update_id: nextUpdate++, ...update });
    for (const w of [...waiters]) w();
  }

  const json = (res, status, value) => {
    const text = JSON.stringify(value);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
    res.end(text);
  };
  const refuse = (res, code, description, extra = {}) =>
    json(res, code, { ok: false, error_code: code, description, ...extra });
  const ok = (res, result) => json(res, 200, { ok: true, result });

  function takeScripted(method) {
    const i = scripted.findIndex((s) => s.method === method || s.method === "*");
    return i < 0 ? null : scripted.splice(i, 1)[0];
  }

  // True when the scripted answer was given (or withheld).
  function answerScripted(s, req, res) {
    switch (s.kind) {
      case "notmod":
        refuse(res, 400, "Bad Request: message is not modified: specified new message content and reply markup are exactly the same as a current content and reply markup of the message");
        return true;
      case "flood":
        res.writeHead(429, { "content-type": "application/json" });
        res.end(`{"ok":false,"error_code":429,"description":"Too Many Requests: retry after ${s.arg}","parameters":{"retry_after":${s.arg}}}`);
        return true;
      case "401":
        refuse(res, 401, "Unauthorized");
        return true;
      case "404":
        refuse(res, 404, "Not Found");
        return true;
      case "409":
        refuse(res, 409, "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running");
        return true;
      case "502":
        res.writeHead(502, { "content-type": "text/html" });
        res.end("<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>");
        return true;
      case "huge": {
        const pad = "x".repeat(4 * 1024 * 1024 + 16);
        res.writeHead(200, { "content-type": "application/json" });
        res.end(`{"ok":true,"result":{"pad":"${pad}"}}`);
        return true;
      }
      case "stall":
        stalled.add(req.socket);
        return true;
      case "close":
        req.socket.destroy();
        return true;
      default:
        return false;
    }
  }

  function messageResult(chat, text, idKind) {
    const result = { message_id: nextMessage++, date: Math.floor(Date.now() / 1000), chat: { id: chat, type: "private" }, text };
    return { result, idKind };
  }

  function sendOdd(res, result, idKind) {
    // JSON.stringify cannot write a fraction-free number above 2^53 or keep "7.5" apart from a
    // whole number, so the odd ids are written by hand.
    const { message_id, ...rest } = result;
    const text = JSON.stringify({ ok: true, result: rest });
    const id = idKind === "fraction" ? `${message_id}.5` : idKind === "big" ? "9223372036854775808" : null;
    const body = id === null ? text : `${text.slice(0, -2)},"message_id":${id}}}`;
    res.writeHead(200, { "content-type": "application/json" });
    res.end(body);
  }

  async function download(req, res, m) {
    const call = { at: Date.now() - started, wall: Date.now(), mono: mono(), method: "download", path: req.url, body: null };
    tg.calls.push(call);
    if (tg.onCall) tg.onCall(call);
    if (m[1] !== token) return refuse(res, 401, "Unauthorized");
    const s = takeScripted("download");
    if (s && answerScripted(s, req, res)) return;
    const file = [...files.values()].find((f) => f.path === m[2]);
    if (!file) return refuse(res, 404, "Not Found");
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": file.bytes.length });
    res.end(file.bytes);
  }

  async function handle(req, res, raw) {
    const f = /^\/file\/bot([^/]*)\/(.+)$/.exec(req.url ?? "");
    if (f && req.method === "GET") return download(req, res, f);
    const m = /^\/bot([^/]*)\/([A-Za-z]+)$/.exec(req.url ?? "");
    const method = m ? m[2] : null;
    let body = null;
    if (method === "sendDocument") body = parseMultipart(raw, req.headers["content-type"]);
    else {
      try {
        body = raw.length ? JSON.parse(raw) : null;
      } catch {
        body = { unparsed: raw };
      }
    }
    const call = { at: Date.now() - started, wall: Date.now(), mono: mono(), method: method ?? req.url, path: req.url, body };
    if (method === "sendDocument") call.raw = raw;
    tg.calls.push(call);
    if (tg.onCall) tg.onCall(call);
    if (tg.delayMs) await sleep(tg.delayMs);
    if (req.method !== "POST" || !m) return refuse(res, 404, "Not Found");
    if (m[1] !== token) return refuse(res, 401, "Unauthorized");
    // Rich text is refused before anything scripted is looked at.
    if (tg.refuseHtml && body && body.parse_mode === "HTML") {
      return refuse(res, 400, "Bad Request: can't parse entities: unsupported start tag at byte offset 0");
    }
    const s = takeScripted(method);
    if (s && answerScripted(s, req, res)) return;
    switch (method) {
      case "getMe":
      {
        const me = { id: Number(token.split(":")[0]) || 1, is_bot: true, first_name: "Quellmark" };
        if (tg.username !== null) me.username = tg.username;
        return ok(res, me);
      }
      case "getWebhookInfo":
        return ok(res, { url: tg.webhook, pending_update_count: updates.length });
      case "getFile": {
        const file = files.get(body?.file_id);
        if (!file) return refuse(res, 400, "Bad Request: invalid file_id");
        return ok(res, { file_id: body.file_id, file_size: file.bytes.length, file_path: file.path });
      }
      case "setMyCommands":
      case "sendChatAction":
      case "answerCallbackQuery":
        return ok(res, true);
      case "getUpdates": {
        const offset = Number.isInteger(body?.offset) ? body.offset : 0;
        const timeout = Number.isInteger(body?.timeout) ? body.timeout : 0;
        const pending = () => updates.filter((u) => u.update_id >= offset);
        const until = Date.now() + timeout * 1000;
        while (pending().length === 0 && batches.length === 0 && Date.now() < until && !res.destroyed) {
          await new Promise((r) => {
            const t = setTimeout(r, Math.max(0, until - Date.now()));
            const wake = () => {
              clearTimeout(t);
              waiters.delete(wake);
              r();
            };
            waiters.add(wake);
          });
        }
        const answer = (result) => {
          if (Array.isArray(result) && result.length && !res.destroyed) {
            call.answered = mono();
            call.ids = result.map((u) => u?.update_id);
          }
          return ok(res, result);
        };
        if (batches.length) return answer(batches.shift());
        // Confirmed updates are forgotten, as Telegram forgets them.
        while (updates.length && updates[0].update_id < offset) updates.shift();
        return answer(pending());
      }
      case "sendMessage": {
        if (typeof body?.text !== "string" || body.text === "") return refuse(res, 400, "Bad Request: message text is empty");
        const { result } = messageResult(body.chat_id, body.text);
        shown.set(`${body.chat_id}:${result.message_id}`, JSON.stringify([body.text, body.reply_markup ?? null]));
        if (s && s.kind === "id") return sendOdd(res, result, s.arg);
        return ok(res, result);
      }
      case "editMessageText": {
        if (typeof body?.text !== "string" || body.text === "") return refuse(res, 400, "Bad Request: message text is empty");
        const key = `${body.chat_id}:${body.message_id}`;
        const now = JSON.stringify([body.text, body.reply_markup ?? null]);
        if (!shown.has(key)) return refuse(res, 400, "Bad Request: message to edit not found");
        if (shown.get(key) === now) {
          return refuse(res, 400, "Bad Request: message is not modified: specified new message content and reply markup are exactly the same as a current content and reply markup of the message");
        }
        shown.set(key, now);
        return ok(res, { message_id: body.message_id, chat: { id: body.chat_id, type: "private" }, text: body.text });
      }
      case "sendDocument": {
        if (!body.wellFormed) return refuse(res, 400, `Bad Request: ${body.error}`);
        const chat = body.parts.find((p) => p.name === "chat_id");
        return ok(res, { message_id: nextMessage++, chat: { id: Number(chat?.content), type: "private" }, document: { file_name: "answer.txt" } });
      }
      default:
        return refuse(res, 404, "Not Found");
    }
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      handle(req, res, Buffer.concat(chunks).toString("utf8")).catch((e) => {
        if (!res.headersSent) refuse(res, 500, `fake: ${e.message}`);
      });
    });
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(port, host, r));
  tg.port = server.address().port;
  tg.base = `http://${host}:${tg.port}`;
  return tg;
}
