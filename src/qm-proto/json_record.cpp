/*
 * Builds the text for a word that matches no variant, listing the words that were accepted.
 */
#include "qm-proto/json_record.hpp"

namespace qm::proto {

std::string unknown_variant(std::string_view word, Words words) {
  std::string expected;
  if (words.size() == 1) {
    expected = fmt::format("`{}`", words[0]);
  } else if (words.size() == 2) {
    expected = fmt::format("`{}` or `{}`", words[0], words[1]);
  } else {
    // Three or more words are listed, e.g. "one of `a`, `b`, `c`".
    expected = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", words[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", word, expected);
}

}  // namespace qm::proto
