// The reference clients of the Telegram benchmarks, every call on a new connection (http.request
// with agent: false), as the hub's client makes them.
// Usage:
//   node telegram_node_client.mjs BASE TOKEN N          N sendMessage calls one after another;
//                                                       prints the seconds they took
//   node telegram_node_client.mjs BASE TOKEN poll SECS  the hub's poll loop: getUpdates held up to
//                                                       SECS, the offset one past the largest
//                                                       update_id of each batch, the next poll at
//                                                       once; runs until it is killed
import http from "node:http";

const [base, token, count, seconds] = process.argv.slice(2);

// The method's result, or a failure when Telegram's reply is not ok.
function call(method, payload) {
  const url = new URL(`${base}/bot${token}/${method}`);
  const body = JSON.stringify(payload);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: url.pathname, method: "POST", agent: false,
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body) } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const reply = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          if (!reply.ok) reject(new Error(`${method} failed`));
          else resolve(reply.result);
        });
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

if (count === "poll") {
  let offset = 0;
  for (;;) {
    const updates = await call("getUpdates", { offset, timeout: Number(seconds), allowed_updates: ["message", "callback_query"] });
    for (const update of updates) {
      if (Number.isInteger(update.update_id)) offset = Math.max(offset, update.update_id + 1);
    }
  }
} else {
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) {
    const sent = await call("sendMessage", { chat_id: 42, text: "hello", disable_web_page_preview: true });
    if (!Number.isInteger(sent.message_id)) throw new Error("not sent");
  }
  console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(6));
}
