/*
 * Table-driven checks of small text helpers: enum word tables and the error text for an unknown
 * word, quoting of found values, shortest plain float text, strict decimal and hexadecimal integer
 * parsing, and Unicode control and invisible-format predicates. Each case feeds one input and
 * compares the exact result, so the expected strings fix the wording these helpers produce.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "qm-base/agent_mode.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/enum_words.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"

using namespace qm::base;

namespace probe {
// The enumerators run without a gap from 0 to 2, so a count of 3 is accepted.
enum class Three : unsigned char { a, b, c };
// The value 1 is missing, and with that gap neither 2 nor 3 is accepted as the count.
enum class Gap : int { a = 0, c = 2 };
}  // namespace probe

TEST(EnumWords, LengthCheckSeesEveryEnumerator) {
  // static_assert makes a wrong count fail the build rather than the run.
  static_assert(enum_has_exactly<probe::Three, 3>());
  static_assert(!enum_has_exactly<probe::Three, 2>());
  static_assert(!enum_has_exactly<probe::Three, 4>());
  static_assert(!enum_has_exactly<probe::Gap, 2>());
  static_assert(!enum_has_exactly<probe::Gap, 3>());
  static_assert(word_of(AgentMode::trusted) == "trusted");
  EXPECT_EQ(enum_from_word<AgentMode>("ask"), AgentMode::ask);
  // Matching is exact, so a capitalised word is not found.
  EXPECT_EQ(enum_from_word<AgentMode>("Ask"), std::nullopt);
}

TEST(EnumWords, UnknownVariantListsTheWords) {
  std::string_view one[] = {"x"}, two[] = {"x", "y"}, three[] = {"x", "y", "z"};
  // One word stands alone, two are joined with "or", and three or more follow "one of" as a comma
  // list.
  EXPECT_EQ(unknown_variant("q", one), "unknown variant `q`, expected `x`");
  EXPECT_EQ(unknown_variant("q", two), "unknown variant `q`, expected `x` or `y`");
  EXPECT_EQ(unknown_variant("q", three), "unknown variant `q`, expected one of `x`, `y`, `z`");
}

TEST(MessageText, QuotesAndDescribesFoundValues) {
  // The explicit length of 9 keeps the trailing NUL, which a plain literal would drop. Each
  // special byte shows as its backslash escape.
  EXPECT_EQ(quote_for_message(std::string_view("a\"b\\c\n\t\r\0", 9)), R"("a\"b\\c\n\t\r\0")");
  EXPECT_EQ(quote_for_message("\x01\x7f\xc2\x85\xc2\xa0"), "\"\\u{1}\\u{7f}\\u{85}\xc2\xa0\"");
  // A lone lead byte before ASCII is not read as a C1 control; it shows as U+FFFD, as every
  // ill-formed sequence does, so a quoted word is always text.
  EXPECT_EQ(quote_for_message("\xc2" "A"), "\"\uFFFD" "A\"");
  // Four bytes give three replacements: 0xFF and 0xFE each alone, then the truncated pair 0xE2
  // 0x82 as one.
  EXPECT_EQ(quote_for_message("\xff\xfe\xe2\x82"), "\"\uFFFD\uFFFD\uFFFD\"");
  EXPECT_EQ(found::integer(std::int64_t{-5}), "integer `-5`");
  // The largest uint64 prints in full, not as a signed or rounded value.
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
  // Widening to double before printing shows the float's binary error in the shortest double
  // digits.
  EXPECT_EQ(plain_float_text(static_cast<double>(0.1f)), "0.10000000149011612");
}

// One plus sign and leading zeros are allowed, and max is inclusive. Spaces, a minus, overflow
// past 2^64−1, text past max or non-ASCII digits all give nullopt, never a wrapped or clipped
// value.
TEST(Numbers, ParseUnsigned) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"+7", 10, 7},
      {"007", 10, 7},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"5", 3, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"++1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1a", 10, std::nullopt},
      {"\xd9\xa3", 10, std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << c.text << " max " << c.max;
}

// Both bounds are inclusive, -0 reads as 0, and exactly one sign may lead.
TEST(ParseSigned, OneSignThenDigitsWithinTheRange) {
  constexpr std::int64_t lo = INT32_MIN, hi = INT32_MAX;
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"0", 0},          {"-0", 0},           {"+17", 17},         {"-12", -12},
      {"2147483647", hi}, {"-2147483648", lo}, {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"-+1", std::nullopt}, {"--1", std::nullopt},
      {"12a", std::nullopt}, {" 1", std::nullopt}, {"1.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_signed(text, lo, hi), want) << text;
  // The lowest int64, whose magnitude has no positive int64 counterpart, still parses.
  EXPECT_EQ(parse_signed("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
  // A well-formed number outside the given range is refused.
  EXPECT_EQ(parse_signed("0", 1, 5), std::nullopt);
}

// A plus sign may lead, digits take either case, and the 17-digit 10000000000000000 overflows 64
// bits.
TEST(ParseHexUnsigned, DigitsOfEitherCaseUpTo64Bits) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},         {"+1a", 0x1a},     {"FfFf", 0xffff}, {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {"1g", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_hex_unsigned(text), want) << text;
}

TEST(Utf8, IsControlIsCategoryCc) {
  // C0 controls, DEL and the C1 range 0x80 to 0x9F all count as controls.
  for (char32_t c : {0x00u, 0x09u, 0x0Au, 0x1Fu, 0x7Fu, 0x80u, 0x85u, 0x9Fu}) EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  // The space, tilde, no-break space, soft hyphen, line separator, zero width space and U+FFFD
  // fall outside category Cc.
  for (char32_t c : {0x20u, 0x7Eu, 0xA0u, 0xADu, 0x2028u, 0x200Bu, 0xFFFDu}) EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x061Cu, 0x200Bu, 0x200Cu, 0x200Du, 0x200Eu, 0x200Fu, 0x202Au, 0x202Eu, 0x2060u, 0x2064u,
                     0x2066u, 0x2069u, 0xFEFFu})
    EXPECT_TRUE(is_invisible_format(c)) << static_cast<unsigned>(c);
  // Neighbours of the listed format characters, such as 0x2065 between 0x2064 and 0x2066, and the
  // soft hyphen are outside the set.
  for (char32_t c : {0x0041u, 0x00ADu, 0x200Au, 0x2010u, 0x2029u, 0x202Fu, 0x2065u, 0x206Au, 0xFEFEu, 0xFFFDu})
    EXPECT_FALSE(is_invisible_format(c)) << static_cast<unsigned>(c);
}
