// The fake identity service as a child process for the C++ tests.
// Usage: node fake_issuer_cli.mjs AUDIENCE [CERT KEY]; prints "PORT <n>", then answers one line
// per command read from standard input:
//   account <sub>   the account that signs in next             -> "OK"
//   mode <m>        the key set's mode (ok, 500, stall, enc, p384) -> "OK"
//   rotate          a new signing key, listed first              -> "OK"
//   token           an account token for the current account    -> "TOKEN <jwt>"
// Ends when its standard input closes.
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { startIssuer } from "./fake_issuer.mjs";

const [audience, cert, key] = process.argv.slice(2);
const issuer = await startIssuer({ audience, tls: cert ? { cert: readFileSync(cert), key: readFileSync(key) } : undefined });
console.log(`PORT ${issuer.port}`);
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const [command, arg] = line.trim().split(/\s+/);
  if (command === "account") issuer.account = arg;
  else if (command === "mode") issuer.jwksMode = arg;
  else if (command === "rotate") issuer.rotate();
  if (command === "token") console.log(`TOKEN ${issuer.accountToken(issuer.account)}`);
  else console.log("OK");
});
lines.on("close", () => process.exit(0));
