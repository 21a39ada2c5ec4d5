// The command side of a fake peer run as a child process: one command a line on standard input,
// answered "OK <command>" or "FAIL <why>"; the process ends when its input closes.
import { createInterface } from "node:readline";

export function serveCommands(fake) {
  const lines = createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    if (!line.trim()) return;
    try {
      fake.command(line);
      console.log(`OK ${line}`);
    } catch (e) {
      console.log(`FAIL ${e.message}`);
    }
  });
  lines.on("close", () => process.exit(0));
}
