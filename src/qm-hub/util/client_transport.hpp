#pragma once
// The seam between one client connection and its session loop: the loop never touches a socket.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "qm-base/result.hpp"
#include "qm-hub/util/event_sink.hpp"
#include "qm-hub/util/session_waker.hpp"

namespace qm::hub {

// What one `recv` brought.
struct RecvText {
  std::string text;
};
struct RecvBinary {
  std::string bytes;
};
// The peer showed it is alive without delivering a message (ping, pong, a bare frame).
struct RecvAlive {};
// Nothing to read now: wait.
struct RecvIdle {};
// The connection is over; final.
struct RecvClosed {};
using RecvOutcome = std::variant<RecvText, RecvBinary, RecvAlive, RecvIdle, RecvClosed>;

struct OutText {
  std::string text;
};
// A text message whose bytes are shared with other connections; never null.
struct OutSharedText {
  SharedText text;
};
struct OutBinary {
  std::string bytes;
};
using OutMessage = std::variant<OutText, OutSharedText, OutBinary>;

// Output a connection may hold unsent: its transport's write buffer and a small queue above it.
// Events are handed over only while the buffer has room; replies (call results, pongs, errors)
// may use the queue; a connection past both has a peer that does not read, and is closed.
inline constexpr std::size_t kTransportBuffer = 131072;
inline constexpr std::size_t kUnsentQueue = 65536;
inline constexpr std::size_t kMostUnsent = kTransportBuffer + kUnsentQueue;
// Items a session holds for its client beyond the transport's buffer.
inline constexpr std::size_t kSessionQueueCapacity = 4096;
// Events a connection's output holds for its reader beyond the transport's buffer before the reader
// counts as not reading. An emitter makes a burst far faster than any reader takes it, so a reader
// that keeps up with a burst's average rate still lags it by nearly the whole burst: room for one of
// twenty thousand and more. Each held event costs a pointer, its bytes being shared by every
// connection, so a reader that stopped holds a few hundred KiB before it is cut off.
inline constexpr std::size_t kFanoutHeldEvents = 32768;

// One client connection, used by the one thread that runs its session loop. Nothing here blocks
// except `wait`, which is bounded by its time-out.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  virtual RecvOutcome recv() = 0;
  // Queues the message; a broken connection shows in `flush` or `recv`.
  [[nodiscard]] virtual qm::base::Result<void> send(OutMessage message) = 0;
  // true: everything queued is written; false: something is still queued.
  [[nodiscard]] virtual qm::base::Result<bool> flush() = 0;
  // Bytes handed over (or owed to the peer by the transport itself) and not yet written.
  virtual std::size_t unsent() const = 0;
  // Returns after the time-out, on input (or room to write with want_write), on a wake, or early.
  virtual void wait(std::chrono::nanoseconds timeout, bool want_write) = 0;
  virtual std::shared_ptr<SessionWaker> waker() = 0;
  virtual void close(const std::string& reason) = 0;
  virtual void ping() = 0;
  // Where the event fan-out writes this connection's events itself, without the session loop;
  // none for a transport the loop must feed.
  virtual std::shared_ptr<EventSink> event_sink() { return nullptr; }
  // The client has signed in: the listener no longer counts the connection among those that may be
  // closed to make room for others.
  virtual void signed_in() {}
};

}  // namespace qm::hub
