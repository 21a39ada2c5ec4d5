#include "qm-hub/daemon/clock.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/thread.hpp"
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

void run_clock(std::shared_ptr<Conversations> conversations, ClockPace pace) {
  Hub* hub = &conversations->hub();
  auto last_desk = std::chrono::steady_clock::now();
  auto last_reap = last_desk;
  for (;;) {
    const bool busy = hub_is_busy(*conversations);
    std::this_thread::sleep_for(busy ? pace.busy_tick : pace.idle_tick);
    if (hub->is_stopping()) return;
    conversations->expire_due();
    const auto now = std::chrono::steady_clock::now();
    if (pace.reap_orphans && now - last_reap >= pace.orphan_reap) {
      last_reap = now;
      (void)qm::base::reap_adopted_orphans();
    }
    if (now - last_desk < (busy ? pace.busy_desk : pace.idle_desk)) continue;
    if (!busy && !hub->has_open_conversations()) continue;
    last_desk = now;
    desk_tick(*conversations);
  }
}

void start_clock(std::shared_ptr<Conversations> conversations, ClockPace pace) {
  const int err = qm::base::start_detached_thread("hub-clock", 0, [conversations = std::move(conversations), pace]() mutable {
    run_clock(std::move(conversations), pace);
  });
  if (err != 0) {
    // About to abort: standard error is the last word.
    (void)qm::base::write_all(STDERR_FILENO, "qm-hub: the clock thread starts: " + qm::base::os_error_text(err) + "\n");
    std::abort();
  }
}

}  // namespace qm::hub
