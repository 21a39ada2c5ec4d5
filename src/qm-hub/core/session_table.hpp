#pragma once
// The connected clients by session id. Holds the "session table" lock around its map and, inside
// it, one session's own lock at a time; it calls nothing else while holding them (offering to a
// session's queue never waits).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qm-base/channel.hpp"
#include "qm-base/task_group.hpp"

#include "qm-hub/core/session.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-hub/util/session_waker.hpp"

namespace qm::hub {

// Sessions one device holds at once: so that one device, whatever its scope, cannot take every
// connection; its next sign-in ends its oldest.
inline constexpr std::size_t kMaxDeviceSessions = 8;

class SessionTable {
 public:
  SessionTable();
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A new session with its own bounded queue; the receiver is the session loop's end.
  // With a sink, its events go there (see ClientSession).
  std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>> add(std::shared_ptr<SessionWaker> wake,
                                                                       std::shared_ptr<EventSink> sink = nullptr);
  void remove(uint64_t id);
  std::size_t size() const;
  std::size_t count_signed_in() const;
  // Asks every session to close with the reason; the number of sessions in the table.
  std::size_t disconnect_all(const std::string& reason);
  // Asks every session of that device to close; the number told.
  std::size_t kick_device(const std::string& device_id, const std::string& reason);
  // Asks the oldest sessions of that device to close, so that at most `keep` remain with `newest`
  // among them; the number told.
  std::size_t keep_newest_of_device(const std::string& device_id, uint64_t newest, std::size_t keep,
                                    const std::string& reason);
  // Offers an event frame to every live session and records its number as the session's last.
  // A session with a sink is not woken at all unless its client fell behind; the sessions it
  // finds idle are woken by the relay thread, not by the emitting one. Called under the event
  // log's lock only, which orders it with every session's resume.
  void offer_event(uint64_t seq, const SharedText& text);

 private:
  using Wakes = std::vector<std::shared_ptr<SessionWaker>>;

  std::size_t tell(const std::function<bool(const ClientSession&)>& pick, const std::string& reason);
  void relay_wakes();

  // Waking a sleeping thread costs the waker several microseconds. Done by the emitter, 63 of them
  // per event made the emit the bottleneck of a burst, and every idle session took one wake per
  // event. The relay takes them off the emitter, and the events that arrive while it works share
  // each session's next wake. Each session owes at most one wake at a time, so the queue holds
  // at most one batch per emit and is bounded; a batch that does not fit is woken in place.
  static constexpr std::size_t kRelayCapacity = 4096;
  qm::base::Channel<Wakes> relay_{kRelayCapacity};

  std::atomic<uint64_t> next_id_{1};
  mutable OrderedMutex mu_{LockRank::sessions, "session table"};
  std::map<uint64_t, std::shared_ptr<ClientSession>> sessions_ QM_GUARDED_BY(mu_);
  qm::base::TaskGroup tasks_{"session table"};  // last: started once everything it reads exists
};

}  // namespace qm::hub
