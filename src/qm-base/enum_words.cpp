/*
 * Finds a word's index in an enumeration's word list and builds the "unknown variant" text, naming
 * one expected word, a pair joined by "or", or a comma-separated series.
 */
#include "qm-base/enum_words.hpp"

#include <fmt/format.h>

namespace qm::base {

std::optional<std::size_t> word_index(std::string_view word, Words words) noexcept {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return std::nullopt;
}

std::string unknown_variant(std::string_view word, Words words) {
  std::string expected;
  if (words.size() == 1) {
    expected = fmt::format("`{}`", words[0]);
  } else if (words.size() == 2) {
    expected = fmt::format("`{}` or `{}`", words[0], words[1]);
  } else {
    expected = "one of ";
    // Every word after the first gets a ", " prefix: three words give "one of `a`, `b`, `c`".
    for (std::size_t i = 0; i < words.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", word, expected);
}

}  // namespace qm::base
