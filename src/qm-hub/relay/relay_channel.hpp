#pragma once
// One client behind the relay as the transport of its session loop. The relay thread alone
// touches the relay's WebSocket: a channel hands it frames through the connection's outbox and
// takes the client's frames from its own inbox.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-hub/core/hub.hpp"
#include "qm-hub/relay/e2e.hpp"
#include "qm-hub/util/client_transport.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

// What a channel has queued for the relay and the relay thread has not yet handed to its
// WebSocket, in bytes; the relay thread wakes the channel when it takes some of it.
struct ChannelBacklog {
  std::atomic<std::size_t> bytes{0};
  std::shared_ptr<SessionWaker> wake;
};

// One item for the relay: a text message of the relay protocol, or a channel frame ready for the
// wire (0x01, the channel id, the payload).
struct RelayOutgoing {
  bool text = false;
  std::string bytes;
  std::shared_ptr<ChannelBacklog> backlog;  // of the channel that queued it; none for relay texts
};

// The relay connection's outgoing queue: every channel puts, the relay thread takes. Closed when
// the connection ends; a put then is dropped. Holds its lock only to put or take.
class RelayOutbox {
 public:
  // False once closed.
  bool put(RelayOutgoing item);
  std::optional<RelayOutgoing> take();
  bool empty() const;
  void close();

 private:
  mutable OrderedMutex mu_{LockRank::relay_outbox, "relay outbox"};
  std::deque<RelayOutgoing> items_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
};

// What the relay thread hands to the relay's WebSocket before the socket has taken it.
inline constexpr std::size_t kRelayWriteBuffer = 1048576;

// The relay thread's side of the outbox: hands what waits to the relay's transport while less than
// kRelayWriteBuffer is unsent there, and writes it.
class RelayForwarder {
 public:
  RelayForwarder(RelayOutbox& outbox, ClientTransport& out) : outbox_(outbox), out_(out) {}
  // False when the connection failed.
  bool pass();
  // Frames wait that the transport has room for: the thread must pass again before it sleeps,
  // or they would wait for the next wake.
  bool ready() const { return ready_; }
  // Until input, a wake or (if the socket is full) room to write, at most `poll`; at once while
  // ready.
  void wait(std::chrono::nanoseconds poll);

 private:
  RelayOutbox& outbox_;
  ClientTransport& out_;
  bool send_failed_ = false;
  bool want_write_ = false;
  bool ready_ = false;
};

// A channel's inbound frames and its wake signal. The relay thread puts and closes; the channel's
// thread takes and waits. Holds its lock only over its own fields.
class RelayInbox {
 public:
  enum class Put { taken, ended, full };
  // Frames waiting beyond this many bytes mean a client that sends faster than its session reads.
  static constexpr std::size_t kMostWaiting = 4 * 1048576;

  Put put(std::string frame);
  // No more frames will come; those already here are still taken. A channel replaced by a new
  // client under its id leaves that id to the new client.
  void close(bool replaced = false);
  bool replaced() const;
  // The channel's thread has ended: nothing reads this inbox any more.
  void mark_ended();
  bool ended() const;

  struct Taken {
    std::optional<std::string> frame;
    bool closed = false;
  };
  Taken take();
  // Until a frame, a wake or the close, at most `timeout`.
  void wait(std::chrono::nanoseconds timeout);
  void wake();

 private:
  mutable OrderedMutex mu_{LockRank::relay_inbox, "relay inbox"};
  std::condition_variable_any changed_;
  std::deque<std::string> frames_ QM_GUARDED_BY(mu_);
  std::size_t waiting_ QM_GUARDED_BY(mu_) = 0;
  bool woken_ QM_GUARDED_BY(mu_) = false;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  bool ended_ QM_GUARDED_BY(mu_) = false;
  bool replaced_ QM_GUARDED_BY(mu_) = false;
};

// "0a1b2c3d" for the 4 bytes of a channel id.
std::string channel_hex(std::string_view id);
// The 4 bytes of 8 hexadecimal digits of either case; nothing for anything else.
std::optional<std::string> parse_channel_id(std::string_view hex);
// {"type":"client-close","c":…,"code":…}
std::string client_close_text(std::string_view id, int code);

class RelayChannel final : public ClientTransport {
 public:
  RelayChannel(Hub& hub, std::string id, std::shared_ptr<RelayInbox> inbox, std::shared_ptr<RelayOutbox> outbox,
               std::shared_ptr<SessionWaker> relay_waker);
  ~RelayChannel() override;
  RelayChannel(const RelayChannel&) = delete;
  RelayChannel& operator=(const RelayChannel&) = delete;

  RecvOutcome recv() override;
  [[nodiscard]] qm::base::Result<void> send(OutMessage message) override;
  [[nodiscard]] qm::base::Result<bool> flush() override;
  std::size_t unsent() const override;
  void wait(std::chrono::nanoseconds timeout, bool want_write) override;
  std::shared_ptr<SessionWaker> waker() override;
  void close(const std::string& reason) override;
  void ping() override;

 private:
  void queue_frame(std::string payload);
  RecvOutcome refuse(const std::string& why);

  Hub& hub_;
  const std::string id_;
  std::optional<E2eSession> session_;
  std::vector<OutMessage> pending_;  // sent before the client's hello, in order
  std::shared_ptr<RelayInbox> inbox_;
  std::shared_ptr<RelayOutbox> outbox_;
  std::shared_ptr<SessionWaker> relay_waker_;
  std::shared_ptr<ChannelBacklog> backlog_;
};

}  // namespace qm::hub
