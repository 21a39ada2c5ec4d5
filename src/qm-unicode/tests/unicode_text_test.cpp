// Case mapping and letters as every program reads them: full mappings (not one code point at a
// time), so a word with ß, a final sigma or a dotted capital I reads the same everywhere.

#include <gtest/gtest.h>

#include "qm-unicode/unicode_text.hpp"

namespace qm::unicode {
namespace {

TEST(UnicodeText, FullCaseMapping) {
  const std::pair<std::string, std::string> lower[] = {
      {"LÖSCHEN", "löschen"},
      {"STRAẞE", "straße"},           // capital sharp s to ß
      {"ΟΔΟΣ", "οδος"},               // a final capital sigma becomes ς, not σ
      {"ΣΟΦΟΣ ΚΑΙ", "σοφος και"},     // only at a word's end
      {"İ", "i\u0307"},               // dotted capital I keeps its dot as a combining mark
      {"RM -RF", "rm -rf"},
      {"a\xff" "B", "a\uFFFD" "b"},    // ill-formed bytes read as U+FFFD
      {"", ""},
  };
  for (const auto& [in, want] : lower) EXPECT_EQ(lower_case(in), want) << in;
  EXPECT_EQ(upper_case("straße"), "STRASSE");
  EXPECT_EQ(upper_case("οδος"), "ΟΔΟΣ");
}

TEST(UnicodeText, LettersAndNumbersOfAnyScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'ß', U'ς', U'Ж', U'中', U'٣', U'Ⅻ', U'½'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'-', U'_', U'\u00a0', U'\u200b', U'€', U'\U0001F600', char32_t{0}}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace qm::unicode
