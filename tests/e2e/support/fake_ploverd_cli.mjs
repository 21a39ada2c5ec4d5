// The stand-in work-order gateway as a child process (for the C++ tests, and to try the hub by
// hand). Usage: node fake_ploverd_cli.mjs [--token T] [--host H] [--port N] [--tls CERT KEY] [--uid N]
// Prints "PORT <n>", then a line per happening: "CONNECT", "HELLO ok" or "HELLO refused",
// "IN <frame>", "OUT <frame>", "CLOSE <code>". Commands, one a line on standard input, each
// acknowledged with "OK <command>":
//   note TEXT | announce TEXT | run_end TEXT   an event of the run with data {"text"}
//   state WORD                                 a "state" event
//   error [MESSAGE] | budget_stop [MESSAGE]    an event with data {"message"} (or {})
//   approval ID TOOL ACTION...                 an "approval_asked" event
//   event JSON                                 any frame, sent as written
//   refuse METHOD [MESSAGE]                    the next call of METHOD fails (without a message: error {})
//   new-without-id                             the next "new" succeeds without result.agent.id
//   run ID                                     the run id that "new" names, and events carry
//   unknown-result [MESSAGE]                   a failed result whose id matches no call
//   hold METHOD | release                      calls of METHOD wait unanswered until release
//   close                                      closes every connection
// With --uid it drops to that user (and group) before it listens. Ends when its input closes.
import { readFileSync } from "node:fs";
import { serveCommands } from "./fake_commands.mjs";
import { startFakePloverd } from "./fake_ploverd.mjs";

const args = process.argv.slice(2);
const options = { token: "t", host: "127.0.0.1" };
let uid;
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--token") options.token = args[++i];
  else if (args[i] === "--host") options.host = args[++i];
  else if (args[i] === "--port") options.port = Number(args[++i]);
  else if (args[i] === "--tls") options.tls = { cert: readFileSync(args[++i]), key: readFileSync(args[++i]) };
  else if (args[i] === "--uid") uid = Number(args[++i]);
  else throw new Error(`unknown argument ${args[i]}`);
}
if (uid !== undefined) {
  process.setgroups([uid]);
  process.setgid(uid);
  process.setuid(uid);
}
const fake = await startFakePloverd({ ...options, log: (line) => console.log(line) });
console.log(`PORT ${fake.port}`);
serveCommands(fake);
