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

#include "qm-hub/core/session.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-hub/util/session_waker.hpp"

namespace qm::hub {

class SessionTable {
 public:
  SessionTable() = default;
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A new session with its own bounded queue; the receiver is the session loop's end.
  std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>> add(std::shared_ptr<SessionWaker> wake);
  void remove(uint64_t id);
  std::size_t size() const;
  std::size_t count_signed_in() const;
  // Asks every session to close with the reason; the number of sessions in the table.
  std::size_t disconnect_all(const std::string& reason);
  // Asks every session of that device to close; the number told.
  std::size_t kick_device(const std::string& device_id, const std::string& reason);
  // Offers an event frame to every live session and records its number as the session's last.
  void offer_event(uint64_t seq, const SharedText& text);

 private:
  std::size_t tell(const std::function<bool(const ClientSession&)>& pick, const std::string& reason);

  std::atomic<uint64_t> next_id_{1};
  mutable OrderedMutex mu_{LockRank::sessions, "session table"};
  std::map<uint64_t, std::shared_ptr<ClientSession>> sessions_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
