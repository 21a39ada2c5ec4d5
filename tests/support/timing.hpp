#pragma once
// Time in tests on a machine that may be busy with other work: every upper bound on a wait
// leaves the same room for a late scheduler, and every wait for a condition the same patience.

#include <time.h>

#include <chrono>

namespace qm::testing {

// How much later than asked a loaded machine may end a wait and run what follows it. An upper
// bound on a wait is its time-out plus this: the bound tells a wait that ends from one that hangs
// or waits for something else, not how prompt the scheduler is.
inline constexpr std::chrono::seconds kLateness{20};

// How long a test waits for something that normally happens within milliseconds before it
// gives up: a wait on a condition ends as soon as the condition holds, so only a failure pays.
inline constexpr std::chrono::seconds kEventually{30};

// Processor time of the calling thread: other programs on the machine do not add to it.
inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace qm::testing
