#include "qm-hub/net/ws_transport.hpp"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qm-base/ascii.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/encoding.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/net/http_server.hpp"

namespace qm::hub {

namespace {

class WsWaker final : public SessionWaker {
 public:
  explicit WsWaker(std::shared_ptr<base::UniqueFd> end) : end_(std::move(end)) {}
  void wake() noexcept override {
    // A counter at its limit already wakes the session; nothing else can fail here.
    const uint64_t one = 1;
    if (*end_) (void)!::write(end_->get(), &one, sizeof one);
  }

 private:
  std::shared_ptr<base::UniqueFd> end_;
};

bool key_is_sound(std::string_view key) {
  // Sixteen random bytes in base64.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return base::base64_decode(key).has_value();
}

}  // namespace

bool header_lists_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::ascii_iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string ws_accept_key(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The callbacks of the WebSocket layer: plain non-blocking socket calls.
struct WsTransport::Io {
  static ssize_t recv_cb(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
    auto& t = *static_cast<WsTransport*>(user);
    // One message at a time: once one is assembled the rest waits in the socket.
    if (!t.inbox_.empty()) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    if (!t.early_.empty()) {
      std::size_t n = std::min(len, t.early_.size());
      std::memcpy(buf, t.early_.data(), n);
      t.early_.erase(0, n);
      t.read_any_ = true;
      return static_cast<ssize_t>(n);
    }
    // What is left waits in the socket, where a wait sees it.
    if (t.read_now_ >= kWsReadChunk) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    len = std::min(len, kWsReadChunk - t.read_now_);
    NetStream::Step step = t.stream_.read_some(reinterpret_cast<char*>(buf), len);
    if (step.io == NetStream::Io::ok) {
      t.read_any_ = true;
      t.read_now_ += step.bytes;
      return static_cast<ssize_t>(step.bytes);
    }
    wslay_event_set_error(ctx, step.io == NetStream::Io::would_block ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  // Frames are gathered in the output buffer so that many small ones leave in one write.
  static ssize_t send_cb(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int, void* user) {
    auto& t = *static_cast<WsTransport*>(user);
    // Whole frames go to the shared output, which `unsent` bounds.
    if (t.fanout_) {
      t.out_.append(reinterpret_cast<const char*>(data), len);
      return static_cast<ssize_t>(len);
    }
    if (t.out_.size() - t.out_pos_ >= kWsWriteBuffer && !t.write_out()) {
      wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
    std::size_t pending = t.out_.size() - t.out_pos_;
    if (pending >= kWsWriteBuffer) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    if (t.out_pos_ >= kWsWriteBuffer / 2) {
      t.out_.erase(0, t.out_pos_);
      t.out_pos_ = 0;
    }
    std::size_t n = std::min(len, kWsWriteBuffer - pending);
    t.out_.append(reinterpret_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  }

  static int genmask_cb(wslay_event_context_ptr, uint8_t* buf, size_t len, void*) {
    // Only the client role asks: its masks must be unpredictable.
    std::string mask = base::random_bytes(len);
    std::memcpy(buf, mask.data(), len);
    return 0;
  }

  static ssize_t shared_read_cb(wslay_event_context_ptr, uint8_t* buf, size_t len,
                                const wslay_event_msg_source* source, int* eof, void* user) {
    auto& t = *static_cast<WsTransport*>(user);
    auto& out = *static_cast<SharedOut*>(source->data);
    const std::string& text = *out.text;
    std::size_t n = std::min(len, text.size() - out.pos);
    std::memcpy(buf, text.data() + out.pos, n);
    out.pos += n;
    if (out.pos == text.size()) {
      *eof = 1;
      // The layer sends its messages in order, so the one read to its end is the oldest.
      if (!t.shared_out_.empty() && &t.shared_out_.front() == &out) t.shared_out_.pop_front();
    }
    return static_cast<ssize_t>(n);
  }

  static void on_msg_cb(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
    auto& t = *static_cast<WsTransport*>(user);
    std::string bytes(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    switch (arg->opcode) {
      case WSLAY_TEXT_FRAME: t.inbox_.emplace_back(RecvText{std::move(bytes)}); break;
      case WSLAY_BINARY_FRAME: t.inbox_.emplace_back(RecvBinary{std::move(bytes)}); break;
      default: t.alive_ = true; break;  // ping, pong; a close shows as reading ending
    }
  }
};

WsTransport::WsTransport(NetStream stream, WsRole role, std::string early)
    : stream_(std::move(stream)),
      early_(std::move(early)),
      server_(!role.client),
      wake_(std::make_shared<base::UniqueFd>()) {
  static const wslay_event_callbacks callbacks{Io::recv_cb, Io::send_cb, Io::genmask_cb, nullptr, nullptr, nullptr,
                                               Io::on_msg_cb};
  int rc = role.client ? wslay_event_context_client_init(&ctx_, &callbacks, this)
                       : wslay_event_context_server_init(&ctx_, &callbacks, this);
  if (rc != 0) std::abort();
  wslay_event_config_set_max_recv_msg_length(ctx_, role.max_message);
}

bool WsTransport::make_waitable() {
  timeval none{0, 0};
  if (::setsockopt(stream_.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
      ::setsockopt(stream_.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
    return false;
  }
  if (!base::set_nonblocking(stream_.fd(), true)) return false;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  wake_ = std::make_shared<base::UniqueFd>(fd);
  return true;
}

bool WsTransport::join_fanout(IoPool& pool) {
  if (!server_ || stream_.is_tls() || !*wake_ || fanout_) return false;
  fanout_ = pool.attach(stream_.fd(), ws_server_text_frame, kTransportBuffer, kFanoutHeldEvents);
  return fanout_ != nullptr;
}

WsTransport::~WsTransport() {
  if (fanout_) fanout_->detach();
  wslay_event_context_free(ctx_);
}

namespace {
constexpr std::size_t kKeptWriteBuffer = 16384;
}  // namespace

bool WsTransport::write_out() {
  while (out_pos_ < out_.size()) {
    NetStream::Step step = stream_.write_some(out_.data() + out_pos_, out_.size() - out_pos_);
    if (step.io == NetStream::Io::ok) {
      out_pos_ += step.bytes;
      written_ += step.bytes;
      continue;
    }
    if (step.io == NetStream::Io::would_block) return true;
    error_ = step.io == NetStream::Io::end ? "Connection reset while sending" : step.error;
    return false;
  }
  // A burst grows the buffer to its bound; an idle connection keeps none of it, since the hub
  // holds up to 64 of them.
  if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
  out_.clear();
  out_pos_ = 0;
  return true;
}

bool WsTransport::push_out() {
  if (broken_) return false;
  if (fanout_) {
    const bool framed = wslay_event_send(ctx_) == 0;
    fanout_->append(std::move(out_));
    out_.clear();
    if (!framed || fanout_->write_some() == SocketOut::Wrote::failed) {
      error_ = fanout_->error();
      broken_ = true;
      return false;
    }
    return true;
  }
  for (;;) {
    if (wslay_event_send(ctx_) != 0 || !write_out()) {
      broken_ = true;
      return false;
    }
    // A full buffer stopped the layer; once the socket took it all, the layer may go on.
    if (out_pos_ < out_.size() || !wslay_event_want_write(ctx_)) return true;
  }
}

RecvOutcome WsTransport::recv() {
  auto take = [this] {
    RecvOutcome out = std::move(inbox_.front());
    inbox_.pop_front();
    return out;
  };
  if (!inbox_.empty()) return take();
  if (closed_) return RecvClosed{};
  // What the layer owes the peer on its own (a pong, the close reply) goes first when it can.
  push_out();
  read_any_ = false;
  read_now_ = 0;
  alive_ = false;
  int rc = wslay_event_recv(ctx_);
  if (!inbox_.empty()) return take();
  if (rc != 0 || !wslay_event_get_read_enabled(ctx_)) {
    closed_ = true;
    return RecvClosed{};
  }
  if (alive_ || read_any_) return RecvAlive{};
  return RecvIdle{};
}

qm::base::Result<void> WsTransport::send_now(OutMessage message) {
  if (auto queued = send(std::move(message)); !queued) return queued;
  // On a blocking stream "would block" is the send time-out ending the write.
  auto done = flush();
  if (!done) return base::fail(done.error());
  if (!*done) return base::fail(base::os_error_text(ETIMEDOUT));
  return {};
}

qm::base::Result<void> WsTransport::send(OutMessage message) {
  if (auto* shared = std::get_if<OutSharedText>(&message)) {
    SharedOut& out = shared_out_.emplace_back(SharedOut{std::move(shared->text), 0});
    wslay_event_fragmented_msg msg{};
    msg.opcode = WSLAY_TEXT_FRAME;
    msg.source.data = &out;
    msg.read_callback = Io::shared_read_cb;
    if (wslay_event_queue_fragmented_msg(ctx_, &msg) != 0) {
      shared_out_.pop_back();
      return base::fail("the connection takes no more messages");
    }
    return {};
  }
  wslay_event_msg msg{};
  std::visit(
      [&msg](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        const std::string& data = [&]() -> const std::string& {
          if constexpr (std::is_same_v<T, OutText>) return m.text;
          else if constexpr (std::is_same_v<T, OutSharedText>) return *m.text;
          else return m.bytes;
        }();
        msg.opcode = std::is_same_v<T, OutText> ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME;
        msg.msg = reinterpret_cast<const uint8_t*>(data.data());
        msg.msg_length = data.size();
      },
      message);
  // The layer copies the bytes; writing waits for `flush`.
  if (wslay_event_queue_msg(ctx_, &msg) != 0) return base::fail("the connection takes no more messages");
  return {};
}

qm::base::Result<bool> WsTransport::flush() {
  if (!push_out()) return base::fail(error_.empty() ? "the connection is broken" : error_);
  // What the socket did not take the output threads write when it has room.
  if (fanout_) return true;
  return out_pos_ == out_.size() && !wslay_event_want_write(ctx_);
}

std::size_t WsTransport::unsent() const {
  // A queued message costs the layer its bookkeeping too, which empty pongs are made of alone.
  constexpr std::size_t kPerMessage = 64;
  return out_.size() - out_pos_ + wslay_event_get_queued_msg_length(ctx_) +
         wslay_event_get_queued_msg_count(ctx_) * kPerMessage + (fanout_ ? fanout_->unsent() : 0);
}

void WsTransport::wait(std::chrono::nanoseconds timeout, bool want_write) {
  const bool wakeable = static_cast<bool>(*wake_);
  pollfd fds[2] = {{stream_.fd(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                   {wake_->get(), POLLIN, 0}};
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
  (void)::ppoll(fds, wakeable ? 2 : 1, &ts, nullptr);
  if (!wakeable || !(fds[1].revents & POLLIN)) return;
  // One read empties the counter, however many wakes it holds.
  uint64_t count = 0;
  while (::read(wake_->get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

std::shared_ptr<SessionWaker> WsTransport::waker() { return std::make_shared<WsWaker>(wake_); }

void WsTransport::close(const std::string&) {
  // No event may follow the close frame.
  if (fanout_) fanout_->stop_events();
  // A close without a status code (unless the layer queued one already, as 1009 for a message
  // too big); the reason is for the hub's own books.
  wslay_event_queue_close(ctx_, 0, nullptr, 0);
  const int fd = stream_.fd();
  const auto deadline = base::Deadline::after(kWsCloseDrain);
  auto owed = [this] {
    return out_pos_ < out_.size() || wslay_event_want_write(ctx_) || (fanout_ && fanout_->unsent() > 0);
  };
  while (push_out() && owed() && !deadline.expired()) {
    pollfd p{fd, POLLOUT, 0};
    // An output thread may be the one writing: look again soon rather than on room alone.
    (void)::poll(&p, 1, fanout_ ? std::min(deadline.poll_ms(), 5) : deadline.poll_ms());
  }
  if (fanout_) fanout_->detach();
  stream_.close_tls();
  // A socket closed with input unread resets the connection, and a peer that sees the reset first
  // never reads the close frame: shut the write side, then read and drop what still comes, briefly
  // (raw bytes: over TLS they are past the close anyway).
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  std::size_t drained = 0;
  while (drained < kWsCloseDrainBytes && !deadline.expired()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, deadline.poll_ms());
  }
  ::shutdown(fd, SHUT_RDWR);
}

void WsTransport::ping() {
  wslay_event_msg msg{WSLAY_PING, nullptr, 0};
  wslay_event_queue_msg(ctx_, &msg);
}

SharedText ws_server_text_frame(const std::string& text) {
  std::string wire;
  wire.reserve(text.size() + 10);
  wire.push_back(static_cast<char>(0x81));  // one final text frame
  const uint64_t n = text.size();
  if (n < 126) {
    wire.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    wire.push_back(126);
    for (int shift = 8; shift >= 0; shift -= 8) wire.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    wire.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) wire.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  wire += text;
  return std::make_shared<const std::string>(std::move(wire));
}

qm::base::Result<std::unique_ptr<WsTransport>> build_ws_transport(base::UniqueFd connection, IoPool* pool) {
  auto transport = std::make_unique<WsTransport>(NetStream(std::move(connection), nullptr), WsRole{});
  if (!transport->make_waitable()) return base::fail("the connection cannot be made non-blocking");
  // Without an output thread the session loop writes its events itself.
  if (pool) (void)transport->join_fanout(*pool);
  return transport;
}

void upgrade_ws(base::UniqueFd connection, std::shared_ptr<ListenerHub> hub, proto::Via via,
                std::optional<std::string> tailnet_login, IoPool* pool, std::function<void()> on_signed_in) {
  int fd = connection.get();
  auto parsed = peek_head(fd);
  if (!parsed) return;
  const HeaderList& h = parsed->head.headers;
  auto upgrade = find_header(h, "Upgrade");
  auto conn = find_header(h, "Connection");
  auto version = find_header(h, "Sec-WebSocket-Version");
  auto key = find_header(h, "Sec-WebSocket-Key");
  if (parsed->head.method != "GET" || !upgrade || !header_lists_token(*upgrade, "websocket") || !conn ||
      !header_lists_token(*conn, "upgrade") || version != "13" || !key || !key_is_sound(*key)) {
    return;
  }
  if (!consume_bytes(fd, parsed->head_length)) return;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      ws_accept_key(*key) + "\r\n\r\n";
  if (!send_bytes(fd, answer)) return;
  auto transport = build_ws_transport(std::move(connection), pool);
  if (!transport) return;
  (*transport)->on_signed_in(std::move(on_signed_in));
  hub->client_session(std::move(*transport), via, std::move(tailnet_login));
}

}  // namespace qm::hub
