#pragma once
// Long inputs must be read in well under a second: no rule may be quadratic.

#include <gtest/gtest.h>

#include <chrono>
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

template <class F>
void expect_fast(std::string_view what, F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 1.0) << what << " took " << took << " s";
}

}  // namespace qm::agents
