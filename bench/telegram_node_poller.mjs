// The reference of the Telegram long-poll benchmark: the poll loop the hub runs, in Node. Each
// getUpdates goes on a new connection (http.request with agent: false), as the hub's client makes
// it; the offset moves one past the largest update_id of each batch, and the next poll leaves at
// once. Runs until it is killed.
// Usage: node telegram_node_poller.mjs BASE TOKEN POLL_SECONDS
import http from "node:http";

const [base, token, seconds] = process.argv.slice(2);
const url = new URL(`${base}/bot${token}/getUpdates`);
let offset = 0;

function poll() {
  const body = JSON.stringify({ offset, timeout: Number(seconds), allowed_updates: ["message", "callback_query"] });
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: url.pathname, method: "POST", agent: false,
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body) } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const reply = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          if (!reply.ok || !Array.isArray(reply.result)) reject(new Error("getUpdates failed"));
          else resolve(reply.result);
        });
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

for (;;) {
  for (const update of await poll()) {
    if (Number.isInteger(update.update_id)) offset = Math.max(offset, update.update_id + 1);
  }
}
