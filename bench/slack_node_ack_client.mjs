// The reference client of the Slack benchmark, in a process of its own as the hub is: a Node `ws`
// client on the stand-in Slack's Socket Mode URL that acknowledges every envelope at once.
// Usage: node slack_node_ack_client.mjs URL   (prints "ready" once the socket is open; runs until
// its standard input closes)
import WebSocket from "../tests/e2e/node_modules/ws/wrapper.mjs";

const ws = new WebSocket(process.argv[2]);
ws.on("message", (data) => {
  const id = JSON.parse(data.toString()).envelope_id;
  if (id !== undefined) ws.send(JSON.stringify({ envelope_id: id }));
});
ws.on("error", (e) => {
  console.error(`slack_node_ack_client: ${e.message}`);
  process.exit(1);
});
ws.once("open", () => console.log("ready"));
process.stdin.on("end", () => {
  ws.close();
  process.exit(0);
});
process.stdin.resume();
