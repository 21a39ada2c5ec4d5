#pragma once
// The seam between one client connection and its session loop: the loop never touches a socket.
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "qm-base/result.hpp"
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

// Text that many connections send as it is, shared rather than copied.
using SharedText = std::shared_ptr<const std::string>;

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

// One client connection, used by the one thread that runs its session loop. Nothing here blocks
// except `wait`, which is bounded by its time-out.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  virtual RecvOutcome recv() = 0;
  // Queues the message; a broken connection shows in `flush` or `recv`.
  virtual base::Result<void> send(OutMessage message) = 0;
  // true: everything queued is written; false: something is still queued.
  virtual base::Result<bool> flush() = 0;
  // Returns after the time-out, on input (or room to write with want_write), on a wake, or early.
  virtual void wait(std::chrono::nanoseconds timeout, bool want_write) = 0;
  virtual std::shared_ptr<SessionWaker> waker() = 0;
  virtual void close(const std::string& reason) = 0;
  virtual void ping() = 0;
};

}  // namespace qm::hub
