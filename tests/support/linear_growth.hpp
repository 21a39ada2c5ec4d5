#pragma once
// "No rule is quadratic", shown by how the processor time grows with the input, not by seconds:
// a busy machine stretches the wall clock and slows every run, but not the ratio of two runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "timing.hpp"

namespace qm::testing {

// Linear work takes 4 times as long on an input 4 times as large, quadratic work 16 times: growth
// past this factor fails.
inline constexpr double kLinearGrowthLimit = 8;

// Expects run(make(n)) to grow linearly with n: the processor time of run on make(4 * n) against
// make(n), each the best of a few runs (taken again only while the growth looks too large, so a
// passing check costs one run of each). make builds the input outside the timing. A run too
// quick to time is repeated, the same number of times for both sizes, so the sizes stay those
// asked (some inputs have a largest length that is read at all).
template <class Make, class Run>
void expect_linear(std::string_view what, std::size_t n, Make&& make, Run&& run) {
  const auto small = make(n);
  const auto large = make(4 * n);
  int repeats = 1;
  auto timed = [&](const auto& input) {
    const double start = thread_cpu_seconds();
    for (int i = 0; i < repeats; ++i) run(input);
    return thread_cpu_seconds() - start;
  };
  constexpr double kTimeable = 0.005;  // a few scheduler ticks; anything shorter is mostly noise
  double t_small = timed(small);
  while (t_small < kTimeable && repeats < 4096) {
    repeats *= 2;
    t_small = timed(small);
  }
  // Still too quick to time: the work does not depend on the whole input.
  if (t_small < kTimeable) return;
  double t_large = timed(large);
  for (int round = 1; round < 5 && t_large > kLinearGrowthLimit * t_small; ++round) {
    t_small = std::min(t_small, timed(small));
    t_large = std::min(t_large, timed(large));
  }
  EXPECT_LE(t_large, kLinearGrowthLimit * t_small)
      << what << ": " << t_small << " s at size " << n << " but " << t_large << " s at size " << 4 * n << " ("
      << repeats << " runs each)";
}

}  // namespace qm::testing
