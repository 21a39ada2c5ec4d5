// The Node peer of the work-order benchmark, in a process of its own as the hub is: a `ws` server
// that takes "message.send" calls, makes each message durable (written over in place into a file
// made ready beforehand, then fdatasync) before it forwards the "submit" frame the hub sends to
// the gateway, and answers the call. The durable minimum of a message that must not be lost.
// Usage: node work_order_node_peer.mjs GATEWAY_URL TOKEN FILE   (prints "listening PORT")
import { fdatasyncSync, fsyncSync, openSync, writeSync } from "node:fs";
import WebSocket, { WebSocketServer } from "../tests/e2e/node_modules/ws/wrapper.mjs";

const [gatewayUrl, token, file] = process.argv.slice(2);
const kSlot = 4096;
const kSlots = 1000;
const fd = openSync(file, "w", 0o600);
const empty = Buffer.alloc(kSlot);
for (let i = 0; i < kSlots; i++) writeSync(fd, empty);
fsyncSync(fd);
let next = 0;

const gateway = new WebSocket(gatewayUrl);
gateway.on("error", (e) => {
  console.error(`work_order_node_peer: ${e.message}`);
  process.exit(1);
});
await new Promise((resolve) => gateway.once("open", resolve));
gateway.send(JSON.stringify({ type: "connect", protocol: 1, token, client: { name: "bench", version: "0", kind: "cli" } }));

const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
server.on("connection", (ws) => {
  ws.on("message", (data) => {
    const call = JSON.parse(data.toString());
    if (call.type !== "call" || call.op !== "message.send") return;
    const record = Buffer.from(JSON.stringify({ conversation: call.args.conversation, text: call.args.text }));
    if (record.length > kSlot) return ws.send(JSON.stringify({ type: "result", id: call.id, ok: false }));
    writeSync(fd, record, 0, record.length, (next++ % kSlots) * kSlot);
    fdatasyncSync(fd);
    gateway.send(
      JSON.stringify({
        type: "call",
        id: `p${next}`,
        op: "submit",
        args: { content: call.args.text, requestId: "req_bench000", whenBusy: "followUp", id: "run_1" },
        idempotencyKey: `${call.args.conversation}:submit:AAAAAAAA`,
      }),
    );
    ws.send(JSON.stringify({ type: "result", id: call.id, ok: true, result: {} }));
  });
});
server.once("listening", () => console.log(`listening ${server.address().port}`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
