/*
 * Wall-clock readings as unsigned whole milliseconds or seconds since the Unix epoch, truncated,
 * with a pre-epoch clock reading 0. system_now_ms casts the millisecond value to the signed type
 * WallClock returns.
 */
#include "qm-hub/util/clock.hpp"

#include <chrono>

namespace qm::hub {

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

int64_t system_now_ms() { return static_cast<int64_t>(now_ms()); }

}  // namespace qm::hub
