#pragma once
// The hub's client WebSocket: plain only to this machine, else TLS. Blocking while it is set up
// (the time-outs of connect_stream bound every step); made waitable, it behaves exactly as the
// server's transport does, over the same code.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qm-base/result.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/net/ws_transport.hpp"
#include "qm-hub/util/client_transport.hpp"

namespace qm::hub {

// The largest message taken from the server; no single frame can be larger than that either.
inline constexpr std::size_t kMaxWsClientMessage = 4194304;

class WsClient final : public ClientTransport {
 public:
  explicit WsClient(std::unique_ptr<WsTransport> link) : link_(std::move(link)) {}

  RecvOutcome recv() override { return link_->recv(); }
  [[nodiscard]] qm::base::Result<void> send(OutMessage message) override { return link_->send(std::move(message)); }
  [[nodiscard]] qm::base::Result<bool> flush() override { return link_->flush(); }
  std::size_t unsent() const override { return link_->unsent(); }
  void wait(std::chrono::nanoseconds timeout, bool want_write) override { link_->wait(timeout, want_write); }
  std::shared_ptr<SessionWaker> waker() override { return link_->waker(); }
  void close(const std::string& reason) override { link_->close(reason); }
  void ping() override { link_->ping(); }
  // The connection's socket, for checks of its other end; the client keeps it.
  int socket() const noexcept { return link_->socket(); }
  bool is_tls() const noexcept { return link_->is_tls(); }
  // Bytes the socket has taken so far: a peer that stops reading stops this count.
  std::uint64_t written() const noexcept { return link_->written(); }

  // Time-outs cleared, non-blocking, with a wake pair; on failure the connection is dropped.
  [[nodiscard]] static qm::base::Result<std::unique_ptr<WsClient>> make_waitable(std::unique_ptr<WsClient> client);

 private:
  friend qm::base::Result<void> ws_send(WsClient& client, OutMessage message);
  std::unique_ptr<WsTransport> link_;
};

struct WsConnection {
  std::unique_ptr<WsClient> client;
  HttpReply handshake;  // the server's 101 reply: status and headers
};

[[nodiscard]] qm::base::Result<WsConnection> ws_connect(std::string_view url, const HeaderPairs& headers,
                                                        std::chrono::milliseconds timeout);
// Queues one message and writes everything queued, on a blocking connection.
[[nodiscard]] qm::base::Result<void> ws_send(WsClient& client, OutMessage message);

}  // namespace qm::hub
