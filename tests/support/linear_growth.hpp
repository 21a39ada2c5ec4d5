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
//
// One step up in size can cross a cache (the larger input's working set no longer fits where the
// smaller one did), which alone can cost a factor of two; the next step up, 16 * n against 4 * n,
// is then past it. Quadratic work grows sixteenfold at both steps, so it fails either way.
template <class Make, class Run>
void expect_linear(std::string_view what, std::size_t n, Make&& make, Run&& run) {
  int repeats = 1;
  auto timed = [&](const auto& input) {
    const double start = thread_cpu_seconds();
    for (int i = 0; i < repeats; ++i) run(input);
    return thread_cpu_seconds() - start;
  };
  // Growth from size to 4 * size, the best of a few runs; the time at size goes to t_small.
  auto growth = [&](const auto& small, const auto& large, double& t_small, double& t_large) {
    t_large = timed(large);
    for (int round = 1; round < 5 && t_large > kLinearGrowthLimit * t_small; ++round) {
      t_small = std::min(t_small, timed(small));
      t_large = std::min(t_large, timed(large));
    }
    return t_large / t_small;
  };
  constexpr double kTimeable = 0.01;  // a few scheduler ticks; anything shorter is mostly noise
  const auto small = make(n);
  double t_small = timed(small);
  while (t_small < kTimeable && repeats < 4096) {
    repeats *= 2;
    t_small = timed(small);
  }
  // Still too quick to time: the work does not depend on the whole input.
  if (t_small < kTimeable) return;
  const auto middle = make(4 * n);
  double t_middle = 0;
  if (growth(small, middle, t_small, t_middle) <= kLinearGrowthLimit) return;
  const auto large = make(16 * n);
  double t_large = 0;
  const double first = t_middle / t_small;
  EXPECT_LE(growth(middle, large, t_middle, t_large), kLinearGrowthLimit)
      << what << ": " << t_small << " s at size " << n << ", " << t_middle << " s at size " << 4 * n << " and "
      << t_large << " s at size " << 16 * n << " (" << repeats << " runs each; growth " << first << " then "
      << t_large / t_middle << ")";
}

}  // namespace qm::testing
