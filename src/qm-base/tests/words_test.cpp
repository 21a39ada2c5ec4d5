#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qm-base/agent_mode.hpp"
#include "qm-base/enum_words.hpp"
#include "qm-base/message_text.hpp"

using namespace qm::base;

namespace probe {
enum class Three : unsigned char { a, b, c };
enum class Gap : int { a = 0, c = 2 };
}  // namespace probe

TEST(EnumWords, LengthCheckSeesEveryEnumerator) {
  static_assert(enum_has_exactly<probe::Three, 3>());
  static_assert(!enum_has_exactly<probe::Three, 2>());
  static_assert(!enum_has_exactly<probe::Three, 4>());
  static_assert(!enum_has_exactly<probe::Gap, 2>());
  static_assert(!enum_has_exactly<probe::Gap, 3>());
  static_assert(word_of(AgentMode::trusted) == "trusted");
  EXPECT_EQ(enum_from_word<AgentMode>("ask"), AgentMode::ask);
  EXPECT_EQ(enum_from_word<AgentMode>("Ask"), std::nullopt);
}

TEST(EnumWords, UnknownVariantListsTheWords) {
  std::string_view one[] = {"x"}, two[] = {"x", "y"}, three[] = {"x", "y", "z"};
  EXPECT_EQ(unknown_variant("q", one), "unknown variant `q`, expected `x`");
  EXPECT_EQ(unknown_variant("q", two), "unknown variant `q`, expected `x` or `y`");
  EXPECT_EQ(unknown_variant("q", three), "unknown variant `q`, expected one of `x`, `y`, `z`");
}

TEST(MessageText, QuotesAndDescribesFoundValues) {
  EXPECT_EQ(quote_for_message(std::string_view("a\"b\\c\n\t\r\0", 9)), R"("a\"b\\c\n\t\r\0")");
  EXPECT_EQ(quote_for_message("\x01\x7f\xc2\x85\xc2\xa0"), "\"\\u{1}\\u{7f}\\u{85}\xc2\xa0\"");
  // A lone lead byte before ASCII is passed through, not read as a C1 control.
  EXPECT_EQ(quote_for_message("\xc2" "A"), "\"\xc2" "A\"");
  EXPECT_EQ(found::integer(std::int64_t{-5}), "integer `-5`");
  EXPECT_EQ(found::integer(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`");
  EXPECT_EQ(found::boolean(true), "boolean `true`");
  EXPECT_EQ(found::string("x"), "string \"x\"");
  EXPECT_EQ(invalid_type_text(found::map, "a string"), "invalid type: map, expected a string");
}

TEST(MessageText, PlainShortestFloats) {
  struct Case {
    double x;
    std::string plain, found;
  } cases[] = {
      {2.0, "2", "floating point `2.0`"},
      {0.1, "0.1", "floating point `0.1`"},
      {-0.0, "-0", "floating point `-0.0`"},
      {1e21, "1000000000000000000000", "floating point `1000000000000000000000.0`"},
      {1.5e-7, "0.00000015", "floating point `0.00000015`"},
      {std::numeric_limits<double>::infinity(), "inf", "floating point `inf`"},
      {-std::numeric_limits<double>::infinity(), "-inf", "floating point `-inf`"},
      {std::nan(""), "NaN", "floating point `NaN`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_float_text(c.x), c.plain);
    EXPECT_EQ(found::floating(c.x), c.found);
  }
  // A float prints its own shortest digits, not those of the double it widens to.
  EXPECT_EQ(plain_float_text(0.1f), "0.1");
  EXPECT_EQ(plain_float_text(static_cast<double>(0.1f)), "0.10000000149011612");
}
