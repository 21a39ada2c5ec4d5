// Starts the listener's stand-in server (its path in QM_HUB_NET_TEST_SERVER) on a free port.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync } from "node:fs";

export async function startNetServer(args = []) {
  const bin = process.env.QM_HUB_NET_TEST_SERVER;
  if (!bin || !existsSync(bin)) {
    throw new Error("QM_HUB_NET_TEST_SERVER must name the built qm_hub_net_test_server (run through ctest)");
  }
  const child = spawn(bin, args, { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the test server did not start within 20 s")), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`the test server ended early (${code})`)));
  });
  return {
    port,
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      if (child.exitCode === null) await once(child, "exit");
      clearTimeout(timer);
    },
  };
}
