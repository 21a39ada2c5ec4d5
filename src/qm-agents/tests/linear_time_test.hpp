#pragma once
// No rule may be quadratic: the time to read a long input grows with its length, no faster.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "linear_growth.hpp"

namespace qm::agents {

inline constexpr std::size_t kMebibyte = 1 << 20;

// text repeated until it fills size bytes (a mebibyte by default).
inline std::string repeat_to_mebibyte(std::string_view text, std::size_t size = kMebibyte) {
  std::string out;
  out.reserve(size + text.size());
  while (out.size() < size) out += text;
  return out;
}

// Expects read(text) to take time linear in the text's length, for unit repeated to size bytes
// against the same unit repeated to four times that.
template <class F>
void expect_linear_text(std::string_view what, std::string_view unit, std::size_t size, F&& read) {
  qm::testing::expect_linear(
      what, size, [&](std::size_t n) { return repeat_to_mebibyte(unit, n); }, read);
}

}  // namespace qm::agents
