#pragma once
// Wall-clock time as the hub stores it; 0 for a clock before the Unix epoch.

#include <cstdint>
#include <functional>

namespace qm::hub {

uint64_t now_ms();
uint64_t now_secs();

// A source of milliseconds since the Unix epoch; components take one so that tests can fix it.
using WallClock = std::function<int64_t()>;

// now_ms as a WallClock.
int64_t system_now_ms();

}  // namespace qm::hub
