/*
 * Opens the hub's client WebSocket: parses a ws or wss URL, connects, sends the upgrade request
 * with a fresh random key and the caller's headers, and checks the 101 reply's Upgrade, Connection
 * and accept key. The stream then becomes a client-role WsTransport, given any bytes the server
 * sent after its reply head as its first input so no frame is lost. ws_send queues and writes at
 * once through send_now, while make_waitable turns the connection into one driven by wait.
 */
#include "qm-hub/net/ws_client.hpp"

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-base/encoding.hpp"

namespace qm::hub {

namespace {

using base::fail;

// Letters, digits and the listed symbols form an HTTP token.
bool is_token_char(char c) {
  return base::is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Names must be non-empty tokens; values refuse control bytes other than tab, and DEL, so a CR or
// LF cannot start another header.
bool header_is_sound(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The client's side of the opening handshake; the text of what went wrong, or the reply with
// any bytes the server sent after it.
[[nodiscard]] qm::base::Result<std::pair<HttpReply, std::string>> handshake(NetStream& stream,
                                                                            const std::string& request,
                                                                            const std::string& key) {
  if (auto written = stream.write_all(request); !written) return fail(written.error());
  std::string buffer;
  auto end = read_reply_head(stream, buffer);
  if (!end) return fail(end.error());
  // Only the head, up to *end, is parsed; what follows in buffer is kept for the transport.
  ReplyHead head = parse_reply_head(std::string_view(buffer).substr(0, *end));
  if (!head.ok) return fail("bad handshake reply: " + head.error);
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(head.status);
  reply.headers = std::move(head.headers);
  if (reply.status != 101) return fail(fmt::format("the server answered {} instead of switching protocols", reply.status));
  auto upgrade = reply.header("Upgrade");
  auto connection = reply.header("Connection");
  // Both headers may carry lists, and their tokens match case-insensitively.
  if (!upgrade || !header_lists_token(*upgrade, "websocket") || !connection || !header_lists_token(*connection, "upgrade")) {
    return fail("the server's reply does not upgrade to a WebSocket");
  }
  // A missing accept header compares unequal and fails too.
  if (reply.header("Sec-WebSocket-Accept") != ws_accept_key(key)) return fail("the server's accept key is wrong");
  return std::pair{std::move(reply), buffer.substr(*end)};
}

}  // namespace

qm::base::Result<std::unique_ptr<WsClient>> WsClient::make_waitable(std::unique_ptr<WsClient> client) {
  // On failure the error text is empty, and the client, taken by value, is destroyed on return.
  if (!client->link_->make_waitable()) return fail("");
  return client;
}

qm::base::Result<WsConnection> ws_connect(std::string_view url, const HeaderPairs& headers,
                                          std::chrono::milliseconds timeout) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  // The URL is parsed first, so a malformed URL reports the parse error before the scheme check.
  if (!url.starts_with("ws://") && !url.starts_with("wss://")) return fail(std::string(url) + ": not a ws(s) URL");
  auto stream = connect_stream(*parsed, timeout);
  if (!stream) return fail(stream.error());

  // Sixteen random bytes give a 24-character base64 key, which the accept check reuses.
  const std::string key = base::base64_encode(base::random_bytes(16));
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      parsed->path, address_label(*parsed), key);
  for (const auto& [name, value] : headers) {
    // One unsound header fails the whole connect before anything is written.
    if (!header_is_sound(name, value)) return fail("a header name or value is not valid");
    request += fmt::format("{}: {}\r\n", name, value);
  }
  request += "\r\n";

  auto reply = handshake(*stream, request, key);
  if (!reply) return fail(fmt::format("{}: {}", url, reply.error()));
  // The client role masks its frames and takes messages up to kMaxWsClientMessage.
  auto link = std::make_unique<WsTransport>(std::move(*stream), WsRole{true, kMaxWsClientMessage},
                                            std::move(reply->second));
  return WsConnection{std::make_unique<WsClient>(std::move(link)), std::move(reply->first)};
}

qm::base::Result<void> ws_send(WsClient& client, OutMessage message) {
  // Uses the friend access to reach the transport's blocking send_now.
  return client.link_->send_now(std::move(message));
}

}  // namespace qm::hub
