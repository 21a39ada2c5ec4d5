// The stand-in Slack as a child process (for the C++ tests, and to try the hub by hand).
// Usage: node fake_slack_cli.mjs [--app TOKEN] [--bot TOKEN] [--team ID] [--port N]
// Prints "PORT <n>" (the Web API is http://127.0.0.1:<n>/api), then a line per happening:
// "CALL {method, token, body}", "SOCKET open", "SOCKET close", "PUSH <envelope>",
// "ACK <envelope id> <ms since its push>", "WSIN <other text>". Commands, one a line on standard
// input (see the command list in fake_slack.mjs, for example "dm U123 pair CODE"), are each
// acknowledged with "OK <command>" or "FAIL <why>". Ends when its input closes.
import { serveCommands } from "./fake_commands.mjs";
import { startFakeSlack } from "./fake_slack.mjs";

const args = process.argv.slice(2);
const options = {};
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--app") options.appToken = args[++i];
  else if (args[i] === "--bot") options.botToken = args[++i];
  else if (args[i] === "--team") options.team = args[++i];
  else if (args[i] === "--port") options.port = Number(args[++i]);
  else throw new Error(`unknown argument ${args[i]}`);
}
const fake = await startFakeSlack({ ...options, log: (line) => console.log(line) });
console.log(`PORT ${fake.port}`);
serveCommands(fake);
