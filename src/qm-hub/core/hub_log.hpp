#pragma once
// The hub core's log line seam and its monotonic clock seam, shared by the hub and its tables.

#include <chrono>
#include <functional>
#include <string_view>

namespace qm::hub {

enum class LogLevel { error, warn, info, debug };
// Where the hub core's log lines go: level, target ("qm_hub::hub") and text.
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;
// Monotonic time for deadlines that wall-clock changes must not move.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace qm::hub
