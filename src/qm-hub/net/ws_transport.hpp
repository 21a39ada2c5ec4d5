#pragma once
// A WebSocket after its handshake as a client transport: a browser's on the hub's own server, or
// the hub's own client connection (WsClient). Once waitable, all socket input and output is
// non-blocking: a stalled peer never holds up a hub thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qm-base/fd.hpp"
#include "qm-base/result.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/util/client_transport.hpp"
#include "qm-hub/util/socket_out.hpp"
#include "qm-proto/records.hpp"

struct wslay_event_context;

namespace qm::hub {

class ListenerHub;

inline constexpr std::size_t kMaxWsMessage = 1048576;
inline constexpr std::size_t kWsWriteBuffer = kTransportBuffer;
// Read from the socket per `recv`, so that what the layer answers on its own (pongs) stays bounded
// between two looks at `unsent`.
inline constexpr std::size_t kWsReadChunk = 16384;
// After its close frame the hub reads and drops what the peer still sends, for at most this long
// and this much, before the socket closes.
inline constexpr std::chrono::milliseconds kWsCloseDrain{500};
inline constexpr std::size_t kWsCloseDrainBytes = 8 * 1048576;

// Which end of the connection this is: a client masks its frames and takes unmasked ones.
struct WsRole {
  bool client = false;
  std::size_t max_message = kMaxWsMessage;
};

class WsTransport final : public ClientTransport {
 public:
  ~WsTransport() override;
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  RecvOutcome recv() override;
  [[nodiscard]] qm::base::Result<void> send(OutMessage message) override;
  [[nodiscard]] qm::base::Result<bool> flush() override;
  std::size_t unsent() const override;
  void wait(std::chrono::nanoseconds timeout, bool want_write) override;
  std::shared_ptr<SessionWaker> waker() override;
  void close(const std::string& reason) override;
  void ping() override;
  std::shared_ptr<EventSink> event_sink() override { return fanout_; }
  void signed_in() override {
    if (auto told = std::exchange(on_signed_in_, {})) told();
  }
  // What `signed_in` tells (the listener, which keeps such connections apart); once.
  void on_signed_in(std::function<void()> told) { on_signed_in_ = std::move(told); }

  // Over a stream whose handshake is done; `early` holds bytes already read past the handshake.
  WsTransport(NetStream stream, WsRole role, std::string early = {});
  // Time-outs cleared, non-blocking, with a wake counter; failure without detail.
  bool make_waitable();
  // From then on the output threads of `pool` write its events, and all its output goes through
  // their queue; for a plain server connection once waitable. False when the pool has no room.
  bool join_fanout(IoPool& pool);
  // Queues one message and writes everything out on a blocking stream.
  [[nodiscard]] qm::base::Result<void> send_now(OutMessage message);
  // The connection's socket, for checks of its other end; the transport keeps it.
  int socket() const noexcept { return stream_.fd(); }
  bool is_tls() const noexcept { return stream_.is_tls(); }
  // Bytes the socket has taken so far.
  std::uint64_t written() const noexcept { return written_; }

 private:
  struct Io;
  // Writes the output buffer until it is empty or the socket would block; false on failure.
  bool write_out();
  // Frames the layer has queued go into the buffer, the buffer to the socket, as far as it takes.
  bool push_out();

  NetStream stream_;
  std::string early_;
  bool server_ = false;
  std::shared_ptr<SocketOut> fanout_;
  // An eventfd: wakers add to it, `wait` polls and empties it. Shared, so a waker that outlives
  // the transport writes to a counter nobody reads rather than to a reused descriptor.
  std::shared_ptr<base::UniqueFd> wake_;
  wslay_event_context* ctx_ = nullptr;
  // Shared messages the layer has queued but not yet read to the end, oldest first: the layer
  // reads them from the shared buffer as it frames them, so they are never copied per connection.
  struct SharedOut {
    SharedText text;
    std::size_t pos = 0;
  };
  std::deque<SharedOut> shared_out_;
  std::deque<RecvOutcome> inbox_;
  std::string out_;  // framed bytes not yet taken by the socket, from out_pos_ on
  std::size_t out_pos_ = 0;
  std::uint64_t written_ = 0;
  bool closed_ = false;
  bool broken_ = false;  // a failed write: the WebSocket layer must not be driven any more
  std::string error_;
  bool read_any_ = false;
  std::size_t read_now_ = 0;  // bytes read in this `recv`
  bool alive_ = false;
  std::function<void()> on_signed_in_;
};

// Turns a server connection whose WebSocket handshake is done into a waitable transport, whose
// events the output threads of `pool` write when one is given.
[[nodiscard]] qm::base::Result<std::unique_ptr<WsTransport>> build_ws_transport(base::UniqueFd connection,
                                                                                 IoPool* pool = nullptr);

// The server side of the opening handshake on a connection whose upgrade head is still unread;
// then the client session on this thread. Returns when the session is over or the handshake failed.
// `on_signed_in` runs on this thread once the client has signed in.
void upgrade_ws(base::UniqueFd connection, std::shared_ptr<ListenerHub> hub, proto::Via via,
                std::optional<std::string> tailnet_login, IoPool* pool = nullptr,
                std::function<void()> on_signed_in = {});
// An event's text as one unmasked WebSocket text frame, as a server sends it.
SharedText ws_server_text_frame(const std::string& text);

// The "Sec-WebSocket-Accept" value for a client's key.
std::string ws_accept_key(std::string_view key);
// Whether a comma-separated header value lists `token`, ignoring ASCII case.
bool header_lists_token(std::string_view list, std::string_view token);

}  // namespace qm::hub
