#pragma once
// Long inputs must be read in well under a second: no rule may be quadratic.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace qm::agents {

inline constexpr std::size_t kMebibyte = 1 << 20;

// text repeated until it fills size bytes (a mebibyte by default).
inline std::string repeat_to_mebibyte(std::string_view text, std::size_t size = kMebibyte) {
  std::string out;
  out.reserve(size + text.size());
  while (out.size() < size) out += text;
  return out;
}

// The processor time of this thread, so that other programs running at the same time do not
// count; the better of two runs.
template <class F>
void expect_fast(std::string_view what, F&& f) {
  auto cpu_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  double best = 1e9;
  for (int run = 0; run < 2 && best >= 0.5; ++run) {
    double start = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - start);
  }
  EXPECT_LT(best, 1.0) << what << " took " << best << " s";
}

}  // namespace qm::agents
