/*
 * Wraps text in a backquote fence longer than any backquote run inside it.
 */
#include "qm-base/code_fence.hpp"

#include <algorithm>
#include <cstddef>

namespace qm::base {

std::string fence_code_block(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    // run counts backquotes in a row: text holding four in a row gives a five-backquote fence.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out;
  out.reserve(text.size() + 2 * fence.size() + 2);
  out.append(fence).append("\n").append(text).append("\n").append(fence);
  return out;
}

}  // namespace qm::base
