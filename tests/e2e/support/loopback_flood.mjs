// A bounded flood of loopback connections from a process of its own, as another local user when
// `uid` is given (the tests run as root). It stops by itself after `seconds` or `limit`
// connections; see loopback_flood_child.mjs for the kinds. Its source goes on the command line, so
// another user can run it from a clone only root can read.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";

const SOURCE = readFileSync(new URL("./loopback_flood_child.mjs", import.meta.url), "utf8");

// The uid the floods of "another user" run as.
export const NOBODY = 65534;

// Starts the flood; `done` resolves to its counts ({opened, answered, closedByHub}) once it ends.
export function startFlood({ port, kind, slots, seconds, limit = 1e6, holdMs = 0, headBytes, uid }) {
  const options = { port, kind, slots, seconds, limit, holdMs, headBytes };
  const child = spawn(process.execPath, ["--input-type=module", "-e", SOURCE, JSON.stringify(options)], {
    cwd: "/",
    stdio: ["ignore", "pipe", "pipe"],
    ...(uid === undefined ? {} : { uid, gid: uid }),
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (c) => (out += c));
  child.stderr.on("data", (c) => (err += c));
  const done = new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => {
      if (code === 0) resolve(JSON.parse(out));
      else reject(new Error(`the flood ended with ${code}: ${err}`));
    });
  });
  return { child, done };
}
