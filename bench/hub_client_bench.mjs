// The hub's own HTTP client and account-token verifier against the tools of the same machine,
// same run (never a gate):
//  - a 4 MiB reply over TLS from one Node https server on loopback, median of 20 requests:
//    qm_hub_net_fetch (http_request) against `curl -s -o /dev/null`, in MB/s; aim: at least 80 %;
//  - JwtVerifier::verify with its key cached against `openssl speed -seconds 3 ecdsap256`
//    verifications per second; aim: at least 50 %.
// Usage: node hub_client_bench.mjs <qm_hub_net_fetch> <qm_jwt_bench>
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { smokeOr } from "./compare.mjs";

const [fetchBin, jwtBin] = process.argv.slice(2);
if (!fetchBin || !jwtBin) {
  console.error("usage: node hub_client_bench.mjs <qm_hub_net_fetch> <qm_jwt_bench>");
  process.exit(2);
}
const RUNS = smokeOr(20, 2);
const SIZE = 4194304;
const dir = mkdtempSync(join(tmpdir(), "qm-client-bench-"));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] }).toString();

// A private CA and a certificate for localhost.
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
  "-out", "ca.pem", "-days", "1", "-subj", "/CN=bench CA");
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "srv.key", "-out",
  "srv.csr", "-subj", "/CN=localhost");
writeFileSync(join(dir, "srv.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "1",
  "-out", "srv.pem", "-extfile", "srv.ext");

const serverScript = fileURLToPath(new URL("../tests/e2e/support/tls_fake_server.mjs", import.meta.url));
const server = spawn(process.execPath, [serverScript, join(dir, "srv.pem"), join(dir, "srv.key")], {
  stdio: ["pipe", "pipe", "inherit"],
});
const port = await new Promise((resolve, reject) => {
  let out = "";
  server.stdout.on("data", (c) => {
    out += c;
    const m = /PORT (\d+)/.exec(out);
    if (m) resolve(Number(m[1]));
  });
  server.once("exit", () => reject(new Error("the https server ended early")));
});
const url = `https://localhost:${port}/bytes/${SIZE}`;

try {
  const ours = execFileSync(fetchBin, [url, String(RUNS)], { env: { ...process.env, SSL_CERT_FILE: join(dir, "ca.pem") } })
    .toString()
    .trim()
    .split("\n")
    .map((line) => {
      const m = /^status 200 (\d+) ([\d.]+)$/.exec(line);
      if (!m || Number(m[1]) !== SIZE) throw new Error(`unexpected: ${line}`);
      return SIZE / 1e6 / Number(m[2]);
    });
  const curl = [];
  for (let i = 0; i < RUNS; i++) {
    const t = execFileSync("curl", ["-s", "-o", "/dev/null", "--cacert", join(dir, "ca.pem"), "-w", "%{time_total}", url])
      .toString();
    curl.push(SIZE / 1e6 / Number(t));
  }
  const a = median(ours);
  const b = median(curl);
  console.log(`4 MiB over TLS, median of ${RUNS}: http_request ${a.toFixed(1)} MB/s, curl ${b.toFixed(1)} MB/s, ` +
    `${((100 * a) / b).toFixed(0)} % (aim: at least 80 %)`);

  const speed = openssl("speed", "-seconds", smokeOr("3", "1"), "ecdsap256");
  const row = /256 bits ecdsa \(nistp256\)\s+[\d.]+s\s+[\d.]+s\s+([\d.]+)\s+([\d.]+)/.exec(speed);
  if (!row) throw new Error(`no ecdsap256 row in: ${speed}`);
  const opensslVerify = Number(row[2]);
  const jwt = Number(/verify\/s (\d+)/.exec(execFileSync(jwtBin, [smokeOr("3", "0.3")]).toString())[1]);
  console.log(`ES256 verifications per second: JwtVerifier::verify ${jwt}, openssl speed ${opensslVerify.toFixed(0)}, ` +
    `${((100 * jwt) / opensslVerify).toFixed(0)} % (aim: at least 50 %)`);
} finally {
  server.stdin.end();
  server.kill();
  rmSync(dir, { recursive: true, force: true });
}
