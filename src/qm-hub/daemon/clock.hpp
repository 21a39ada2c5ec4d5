#pragma once
// The hub's heartbeat, the thread "hub-clock": expiry on every tick, the desk tick at a slower pace.

#include <chrono>
#include <memory>
#include <stop_token>

#include "qm-base/result.hpp"
#include "qm-base/task_group.hpp"

namespace qm::hub {

class Conversations;

struct ClockPace {
  std::chrono::milliseconds busy_tick{250};
  std::chrono::milliseconds idle_tick{1000};
  std::chrono::milliseconds busy_desk{700};
  std::chrono::milliseconds idle_desk{2000};
  // The serve command adopts its workers' orphans (see become_child_subreaper) and reaps them here.
  bool reap_orphans = false;
  std::chrono::milliseconds orphan_reap{2000};
};

// Whether something is going on: a worker runs, a desk question is mirrored, an approval waits.
bool hub_is_busy(Conversations& conversations);

// The loop; returns on the first tick after the hub began to stop, or at once when `stop` is asked.
void run_clock(std::shared_ptr<Conversations> conversations, ClockPace pace = {}, std::stop_token stop = {});

// Starts "hub-clock" in `tasks` with one reference to the conversations (and so to the hub).
[[nodiscard]] qm::base::Result<void> start_clock(qm::base::TaskGroup& tasks, std::shared_ptr<Conversations> conversations,
                                                 ClockPace pace = {});

}  // namespace qm::hub
