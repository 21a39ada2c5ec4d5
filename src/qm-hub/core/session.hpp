#pragma once
// One connected client as the hub core sees it: its bounded outgoing queue, the handle that wakes
// its session loop, and the few fields the event fan-out and the connect check share.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qm-base/channel.hpp"
#include "qm-base/deadline.hpp"
#include "qm-hub/core/caller.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-hub/util/client_transport.hpp"
#include "qm-hub/util/event_sink.hpp"
#include "qm-hub/util/session_waker.hpp"

namespace qm::hub {

// What the hub core queues for a client: a serialised frame, or a request to say bye with a
// reason and end the connection. An event's frame is encoded once and shared by every session it
// goes to.
struct SessionItem {
  enum class Kind { text, disconnect };
  Kind kind = Kind::text;
  SharedText shared;  // the frame, or the disconnect's reason; never null

  static SessionItem frame(SharedText text) { return {Kind::text, std::move(text)}; }
  static SessionItem frame(std::string text) { return frame(std::make_shared<const std::string>(std::move(text))); }
  static SessionItem disconnect(std::string reason) {
    return {Kind::disconnect, std::make_shared<const std::string>(std::move(reason))};
  }
  const std::string& text() const { return *shared; }
  bool operator==(const SessionItem& o) const { return kind == o.kind && *shared == *o.shared; }
};

// The receiving end of a queue. Dropping it closes the queue, so that a sender learns at its
// next offer that nobody reads any more.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<qm::base::Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      channel_ = std::move(o.channel_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  std::optional<T> receive(qm::base::Deadline deadline) { return channel_->receive(deadline); }
  std::optional<T> try_receive() { return channel_->try_receive(); }
  std::size_t size() const { return channel_->size(); }
  // Ends the queue: a receive waiting now returns at once, and what is queued can still be taken.
  // Safe from another thread.
  void close() {
    if (channel_) channel_->close();
  }

 private:
  std::shared_ptr<qm::base::Channel<T>> channel_;
};

class ClientSession {
 public:
  // With a sink, events go there rather than through the queue.
  ClientSession(uint64_t id, std::shared_ptr<qm::base::Channel<SessionItem>> queue,
                std::shared_ptr<SessionWaker> wake, std::shared_ptr<EventSink> sink = nullptr)
      : id_(id), queue_(std::move(queue)), wake_(std::move(wake)), sink_(std::move(sink)) {}
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  uint64_t id() const noexcept { return id_; }

  std::optional<Caller> caller() const;
  // Set by the connect check once the client has signed in.
  void set_caller(Caller caller);
  uint64_t last_seq() const;
  bool live() const;

  // Called by the session loop before it drains its queue: the next offer wakes it again. Until
  // then offers only queue, so a burst costs one wake however many events it holds.
  void rearm_wake() noexcept { wake_armed_.store(true); }

  bool dead() const noexcept { return dead_.load(); }
  // The session loop's reaction to a dead session: clears the flag and says whether it was set.
  bool take_dead() noexcept { return dead_.exchange(false); }
  // The reason of a close request that found the queue full; taken once.
  std::optional<std::string> take_close_request();
  // Lets events reach a sink once what must precede them has been sent.
  void release_events() {
    if (sink_) sink_->release();
  }

 private:
  friend class SessionTable;
  friend class EventLog;

  // A live session takes the event numbered `seq`; whether it is live.
  bool note_offered(uint64_t seq);
  // Makes the session live with `head` as the last number it has seen.
  void go_live(uint64_t head);

  // Queues without waiting; a full or closed queue marks the session dead. Wakes it either way,
  // unless a wake is already on its way that the loop has not answered.
  // A close request that does not fit is kept aside, so that a revoked device cannot stay on by
  // being slow.
  void offer(SessionItem item);
  // As `offer`, but leaves the wake to the caller: the waker to call, or null when none is owed.
  std::shared_ptr<SessionWaker> offer_leaving_wake(SessionItem item);
  // An event frame to the sink, or else to the queue; the waker owed, as `offer_leaving_wake`.
  std::shared_ptr<SessionWaker> offer_event(OutgoingEvent& event);
  // Drops the events waiting for the client, in the queue's stead.
  void drop_held() {
    if (sink_) sink_->drop_held();
  }
  std::shared_ptr<SessionWaker> owed_wake() noexcept;

  const uint64_t id_;
  const std::shared_ptr<qm::base::Channel<SessionItem>> queue_;
  const std::shared_ptr<SessionWaker> wake_;
  const std::shared_ptr<EventSink> sink_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> wake_armed_{true};

  // Written only under the event log's lock (an emit, a resume) and read anywhere: no lock of
  // the session's own per event.
  std::atomic<uint64_t> last_seq_{0};
  std::atomic<bool> live_{false};

  mutable OrderedMutex mu_{LockRank::session, "client session"};
  std::optional<Caller> caller_ QM_GUARDED_BY(mu_);
  std::optional<std::string> close_request_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
