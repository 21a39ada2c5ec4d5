/*
 * Runs the hub's periodic work on one thread: each pass waits a short tick when hub_is_busy finds
 * work and a long one otherwise, then expires due items, reaps adopted orphans at their own
 * interval and runs desk_tick at a slower busy or idle pace. The loop ends when the stop token
 * fires during a wait or the hub reports it is stopping.
 */
#include "qm-hub/daemon/clock.hpp"

#include "qm-base/os_error.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/daemon/desk_mirror.hpp"

namespace qm::hub {

bool hub_is_busy(Conversations& conversations) {
  Hub& hub = conversations.hub();
  if (conversations.running_workers() > 0) return true;
  if (hub.desk_questions().any()) return true;
  return !hub.approvals().list().empty();
}

void run_clock(std::shared_ptr<Conversations> conversations, ClockPace pace, std::stop_token stop) {
  Hub* hub = &conversations->hub();
  auto last_desk = std::chrono::steady_clock::now();
  auto last_reap = last_desk;
  for (;;) {
    const bool busy = hub_is_busy(*conversations);
    if (!qm::base::wait_unless_stopped(busy ? pace.busy_tick : pace.idle_tick, stop)) return;
    if (hub->is_stopping()) return;
    conversations->expire_due();
    const auto now = std::chrono::steady_clock::now();
    if (pace.reap_orphans && now - last_reap >= pace.orphan_reap) {
      last_reap = now;
      (void)qm::base::reap_adopted_orphans();
    }
    // last_desk moves only when the desk tick runs, so with the defaults a busy hub (250 ms ticks,
    // 700 ms desk) runs it about every third tick.
    if (now - last_desk < (busy ? pace.busy_desk : pace.idle_desk)) continue;
    if (!busy && !hub->has_open_conversations()) continue;
    last_desk = now;
    desk_tick(*conversations);
  }
}

qm::base::Result<void> start_clock(qm::base::TaskGroup& tasks, std::shared_ptr<Conversations> conversations,
                                   ClockPace pace) {
  // Takes the hub's expiries: approvals, the store, the event log and the hub's leaf tables.
  const int err = tasks.start("hub-clock", [conversations = std::move(conversations), pace](std::stop_token stop) mutable {
    run_clock(std::move(conversations), pace, stop);
  });
  if (err != 0) return qm::base::fail("the clock thread starts: " + qm::base::os_error_text(err));
  return {};
}

}  // namespace qm::hub
