// File transfer through `qm-hub serve` against a Node `http` server doing the same work, same run:
// curl POSTs a 20 MiB file (the server reads the body and writes it to a new 0600 file) and then
// GETs it back (the server reads the file and serves it). Reported: MB/s of each direction and
// the server process's peak resident memory (VmHWM) at the end.
// The hub's tickets come from a paired, signed-in device over /v1/ws, outside the timed spans.
// Usage: QM_HUB_BIN=<path of qm-hub> node hub_files_bench.mjs [rounds]
import { execFile, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { pipeline } from "node:stream/promises";
import { fileURLToPath } from "node:url";
import { smoke } from "./compare.mjs";
import { Device, pairingCode } from "../tests/e2e/support/hub_device.mjs";
import { startHub } from "../tests/e2e/support/hub_process.mjs";

const SIZE = 20 * 1048576;

// The Node server: the same two requests, the same answers, the upload streamed to disk.
function serveNode(dir) {
  let next = 0;
  const server = http.createServer(async (req, res) => {
    const id = decodeURIComponent(req.url.slice("/v1/files/".length));
    const text = (status, body) => {
      res.writeHead(status, { "Content-Type": "text/plain", Connection: "close" });
      res.end(body);
    };
    if (req.method === "POST") {
      const length = Number(req.headers["content-length"]);
      if (!Number.isSafeInteger(length) || req.headers["transfer-encoding"]) return text(411, "length required");
      if (length > SIZE) return text(413, "too large");
      const stored = `f_${++next}`;
      try {
        await pipeline(req, fs.createWriteStream(path.join(dir, stored), { flags: "wx", mode: 0o600 }));
      } catch {
        return res.destroy();
      }
      const body = JSON.stringify({ id: stored, name: req.headers["x-name"] ?? "file", mime: "application/octet-stream", size: length });
      res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store", Connection: "close" });
      return res.end(body);
    }
    let bytes;
    try {
      bytes = await fs.promises.readFile(path.join(dir, id));
    } catch {
      return text(404, "gone");
    }
    res.writeHead(200, {
      "Content-Type": "application/octet-stream",
      "Content-Disposition": `attachment; filename="${id}"`,
      "Cache-Control": "no-store",
      "Content-Security-Policy": "sandbox",
      Connection: "close",
    });
    res.end(bytes);
  });
  server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`));
  process.on("SIGTERM", () => process.exit(0));
}

function curl(args) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    execFile("curl", ["-sS", "-H", "Expect:", "-w", "%{http_code}", ...args], { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`curl ${args.join(" ")}: ${error.message} ${stderr}`));
      resolve({ status: Number(stdout.slice(-3)), out: stdout.slice(0, -3), secs: Number(process.hrtime.bigint() - started) / 1e9 });
    });
  });
}

function peakKiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}

function sha256(file) {
  return createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

// One POST then GET through a server; `tickets` gives the two URLs. The first download is kept
// and compared with the original, later ones go to /dev/null so that disk writes do not blur the
// comparison.
async function round(server, source, check) {
  const put = await server.tickets.put();
  const posted = await curl(["--data-binary", `@${source}`, "-H", "X-Name: bench.bin", "-H", "X-Mime: application/octet-stream", `${server.base}${put}`]);
  if (posted.status !== 200) throw new Error(`${server.name}: POST answered ${posted.status}: ${posted.out}`);
  const get = await server.tickets.get(JSON.parse(posted.out).id);
  const back = check ? path.join(path.dirname(source), "back.bin") : "/dev/null";
  const fetched = await curl(["-o", back, `${server.base}${get}`]);
  if (fetched.status !== 200) throw new Error(`${server.name}: GET answered ${fetched.status}`);
  if (check && sha256(back) !== sha256(source)) throw new Error(`${server.name}: the file came back changed`);
  server.up += posted.secs;
  server.down += fetched.secs;
}

async function startHubServer(root) {
  const hub = await startHub(path.join(root, "hub"));
  try {
    const device = await Device.create(hub, "bench");
    await device.pair(await pairingCode(hub.env));
    const session = await device.open();
    const conversation = (await session.ok("conversation.new", { title: "bench" })).id;
    return {
      name: "qm-hub serve",
      base: `http://${hub.address}`,
      pid: hub.child.pid,
      tickets: {
        put: async () => (await session.ok("file.ticket", { kind: "put", conversation })).url,
        get: async (id) => (await session.ok("file.ticket", { kind: "get", id })).url,
      },
      stop: async () => {
        session.ws.close();
        await hub.stop();
      },
    };
  } catch (e) {
    await hub.stop();
    throw e;
  }
}

async function startNodeServer(root) {
  const dir = path.join(root, "node-files");
  fs.mkdirSync(dir, { mode: 0o700 });
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), "--serve-node", dir], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", (code) => reject(new Error(`the Node server ended (${code})`)));
  });
  return {
    name: "node http",
    base: `http://127.0.0.1:${port}`,
    pid: child.pid,
    tickets: { put: async () => "/v1/files/upload", get: async (id) => `/v1/files/${id}` },
    stop: async () => child.kill("SIGTERM"),
  };
}

async function main() {
  const rounds = smoke ? 1 : Number(process.argv[2] ?? 5);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "qm-files-bench-"));
  const servers = [];
  try {
    const source = path.join(root, "source.bin");
    fs.writeFileSync(source, randomBytes(SIZE));
    servers.push(await startHubServer(root), await startNodeServer(root));
    for (const s of servers) Object.assign(s, { up: 0, down: 0 });
    // Alternating, so that whatever else the machine does weighs on both alike.
    for (let i = 0; i < rounds; i++) for (const s of servers) await round(s, source, i === 0);
    const mb = (SIZE * rounds) / 1e6;
    console.log(`20 MiB POST then GET with curl, ${rounds} rounds each`);
    console.log("server          POST MB/s    GET MB/s   peak RSS (MiB)");
    for (const s of servers) {
      const peak = peakKiB(s.pid) / 1024;
      console.log(`${s.name.padEnd(14)}${(mb / s.up).toFixed(0).padStart(10)}${(mb / s.down).toFixed(0).padStart(12)}${peak.toFixed(1).padStart(17)}`);
    }
  } finally {
    for (const s of servers) await s.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

if (process.argv[2] === "--serve-node") serveNode(process.argv[3]);
else main().catch((e) => {
  console.error(e);
  process.exit(1);
});
