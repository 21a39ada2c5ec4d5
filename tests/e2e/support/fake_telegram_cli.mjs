// The fake Telegram Bot API as a child process, for the C++ tests and for trying the hub by hand.
// Usage: node fake_telegram_cli.mjs [--quiet] [--port N] [TOKEN]; prints "PORT <n>", then one line
// "CALL <ms> <method> <body as JSON>" per request received (not with --quiet), and answers one
// line per command read from standard input:
//   say <user> <text>           a private message from the user            -> "OK"
//   press <user> <data>         a button press by the user                 -> "OK"
//   fail <method|*> <kind> [arg] the next call of the method gets the scripted answer
//                               (notmod, flood N, 401, 404, 409, 502, huge, stall, close,
//                               id missing|fraction|big; see fake_telegram.mjs) -> "OK"
//   update <JSON>               an update as given (the next update_id unless it has one) -> "OK"
//   batch <JSON list>           the next getUpdates answers exactly this list -> "OK"
//   file <id> <path> <n|@file>  getFile of id gives path; the download gives n bytes of "x" or
//                               the named local file's bytes (fail download ... scripts it) -> "OK"
//   webhook <url|->             what getWebhookInfo reports ("-": none)    -> "OK"
//   me nouser|user              getMe without or with its username         -> "OK"
//   html refuse|accept          refuse rich text with 400 "can't parse entities" -> "OK"
//   delay <ms>                  answer every call that much later          -> "OK"
//   release                     the stalled calls end without a reply     -> "OK"
//   calls                       "CALLS <JSON list>": the calls since the last "calls"
// Ends when its standard input closes.
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { startTelegram } from "./fake_telegram.mjs";

const args = process.argv.slice(2);
const quiet = args.includes("--quiet");
const portAt = args.indexOf("--port");
const port = portAt >= 0 ? Number(args[portAt + 1]) : 0;
const token = args.find((a, i) => a !== "--quiet" && (portAt < 0 || (i !== portAt && i !== portAt + 1)));
const tg = await startTelegram(token ? { token, port } : { port });
let seen = 0;
if (!quiet) tg.onCall = (call) => console.log(`CALL ${call.at} ${call.method} ${JSON.stringify(call.body)}`);
console.log(`PORT ${tg.port}`);

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const words = line.trim().split(/\s+/);
  const [command, a, b] = words;
  const rest = (n) => line.trim().split(/\s+/).slice(n).join(" ");
  switch (command) {
    case "say":
      tg.say(a, rest(2));
      break;
    case "press":
      tg.press(a, b ?? "");
      break;
    case "fail":
      tg.fail(a, b, words[3]);
      break;
    case "update":
      tg.update(JSON.parse(rest(1)));
      break;
    case "batch":
      tg.batch(JSON.parse(rest(1)));
      break;
    case "file": {
      const content = words[3] ?? "0";
      tg.addFile(a, b, content.startsWith("@") ? readFileSync(content.slice(1)) : Buffer.alloc(Number(content) || 0, "x"));
      break;
    }
    case "webhook":
      tg.webhook = a === "-" ? "" : a;
      break;
    case "me":
      tg.username = a === "nouser" ? null : "quellmark_test_bot";
      break;
    case "html":
      tg.refuseHtml = a === "refuse";
      break;
    case "delay":
      tg.delayMs = Number(a) || 0;
      break;
    case "release":
      tg.release();
      break;
    case "calls":
      console.log(`CALLS ${JSON.stringify(tg.calls.slice(seen))}`);
      seen = tg.calls.length;
      return;
    default:
      console.log(`ERR unknown command ${command}`);
      return;
  }
  console.log("OK");
});
lines.on("close", async () => {
  await tg.close();
  process.exit(0);
});
