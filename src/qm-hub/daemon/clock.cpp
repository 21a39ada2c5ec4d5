#include "qm-hub/daemon/clock.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "qm-base/fd.hpp"
#include "qm-base/thread.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/daemon/desk_mirror.hpp"

namespace qm::hub {

bool hub_is_busy(Hub& hub) {
  if (!hub.worker_conversations().empty()) return true;
  if (hub.has_desk_questions()) return true;
  return !hub.approvals().list().empty();
}

void run_clock(std::shared_ptr<Hub> hub, ClockPace pace) {
  auto last_desk = std::chrono::steady_clock::now();
  for (;;) {
    const bool busy = hub_is_busy(*hub);
    std::this_thread::sleep_for(busy ? pace.busy_tick : pace.idle_tick);
    if (hub->is_stopping()) return;
    hub->expire_due();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_desk < (busy ? pace.busy_desk : pace.idle_desk)) continue;
    if (!busy && !hub->has_open_conversations()) continue;
    last_desk = now;
    desk_tick(*hub);
  }
}

void start_clock(std::shared_ptr<Hub> hub, ClockPace pace) {
  try {
    std::thread([hub = std::move(hub), pace]() mutable {
      qm::base::set_thread_name("hub-clock");
      run_clock(std::move(hub), pace);
    }).detach();
  } catch (const std::system_error&) {
    (void)qm::base::write_all(STDERR_FILENO, "qm-hub: the clock thread starts\n");
    std::abort();
  }
}

}  // namespace qm::hub
