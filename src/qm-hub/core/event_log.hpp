#pragma once
// The event log: numbering, the reservation of numbers in the store, storing and trimming, the
// internal subscribers and the fan-out into the session table, and the resume of a reconnecting
// client. Holds the "event log" lock across one emit, so events reach every session in number
// order; under it, it calls only the store, the session table (and one session's lock at a time)
// and the subscribers' queues, all later in the lock order, and never waits for a reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/channel.hpp"
#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/core/session.hpp"
#include "qm-hub/core/session_table.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/util/clock.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/server_frames.hpp"

namespace qm::hub {

inline constexpr std::size_t kSubscriberCapacity = 8192;
inline constexpr uint64_t kReplayLimit = 5000;
inline constexpr uint64_t kKeptEvents = 5000;
inline constexpr uint64_t kTrimEvery = 1000;

struct ResumeResult {
  qm::proto::ResumeMode mode = qm::proto::ResumeMode::live;
  std::vector<std::string> frames;  // sent after the connected frame, in order
};

struct OverrunGap {
  uint64_t after = 0;
  uint64_t head = 0;
  std::optional<std::string> disconnect;  // a close request that was among the discarded items
};

class EventLog {
 public:
  // `seq` is the newest number already handed out (the store's floor).
  EventLog(std::shared_ptr<Store> store, WallClock clock, LogSink log, SessionTable& sessions, uint64_t seq);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Numbers, stores (unless persist is false), trims and fans out one event; never waits for a
  // client or a subscriber. The event's number.
  uint64_t emit(std::optional<std::string> conversation, std::string kind, qm::proto::Value data, bool persist);
  // A new internal subscriber (capacity 8192); dropping the receiver unsubscribes.
  Receiver<HubEvent> subscribe();
  uint64_t head() const;
  // What a session that signed in is sent after its connected frame; makes it live at head.
  ResumeResult resume(ClientSession& session, std::optional<uint64_t> last_seq,
                      const std::optional<std::string>& epoch);
  // Discards what is still queued for an overrun session and reads where its gap lies, with no
  // event numbered in between.
  OverrunGap discard_overrun(ClientSession& session, Receiver<SessionItem>& queue);

 private:
  const std::shared_ptr<Store> store_;
  const WallClock clock_;
  const LogSink log_;
  SessionTable& sessions_;

  mutable OrderedMutex mu_{LockRank::events, "event log"};
  uint64_t seq_ QM_GUARDED_BY(mu_) = 0;       // the newest number handed out
  uint64_t reserved_ QM_GUARDED_BY(mu_) = 0;  // numbers up to here are recorded as handed out
  uint64_t since_trim_ QM_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<qm::base::Channel<HubEvent>>> subscribers_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
