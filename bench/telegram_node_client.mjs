// The reference client of the Telegram benchmark: N sendMessage calls one after another, each on
// a new connection (http.request with agent: false), as the hub's client makes them.
// Usage: node telegram_node_client.mjs BASE TOKEN N; prints the seconds they took.
import http from "node:http";

const [base, token, count] = process.argv.slice(2);
const url = new URL(`${base}/bot${token}/sendMessage`);
const body = JSON.stringify({ chat_id: 42, text: "hello", disable_web_page_preview: true });

function call() {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: url.pathname, method: "POST", agent: false,
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body) } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const reply = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          if (!reply.ok || !Number.isInteger(reply.result.message_id)) reject(new Error("not sent"));
          else resolve();
        });
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

const start = process.hrtime.bigint();
for (let i = 0; i < Number(count); i++) await call();
console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(6));
