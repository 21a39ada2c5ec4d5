#include "qm-base/utf8.hpp"

#include <gtest/gtest.h>

using namespace qm::base;

TEST(Utf8, ValidatesAndRejectsIllFormedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\xA8", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC0\xAF", false},         // overlong
      {"\xE0\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x80", false},          // truncated
      {"\x80", false},              // stray continuation
      {"\xFF", false},
      // Past runs of ASCII, which are read eight bytes at a time.
      {"01234567\xC3\xA9", true},
      {"0123456\xC3\xA9", true},
      {"0123456789abcde\xFF", false},
      {"0123456789abcdef\xFF", false},
      {"01234567\xE2\x80", false},
      {"0123456789abcdef0123456789abcdef", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, DecodeReplacesMaximalSubparts) {
  // A truncated three-byte sequence is one replacement, then the next character reads.
  std::string s = "\xE2\x80" "A";
  Decoded d = decode_next(s, 0);
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.ch, U'\uFFFD');
  EXPECT_EQ(d.len, 2u);
  EXPECT_EQ(decode_next(s, 2).ch, U'A');
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xED\xA0\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimsEveryWhiteSpaceCharacter) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t x y \xC2\x85\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  // Ill-formed bytes are not white space, even at the edges.
  EXPECT_EQ(trim_white_space("\x85 a"), "\x85 a");
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\u180E'}) EXPECT_FALSE(is_white_space(c));
}

TEST(Utf8, CutsOnCharacterBoundaries) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(char_count("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(Utf8, TrimAndCutMixedWidthText) {
  EXPECT_EQ(trim_white_space("\u3000\t x \u2029\r\n"), "x");
  EXPECT_EQ(trim_white_space("\u200b x\u200b"), "\u200b x\u200b");  // zero width space is no White_Space
  EXPECT_EQ(trim_white_space(" \u00a0\u1680\u202f\u205f\u2000\u200a\u0085\v\f"), "");
  EXPECT_EQ(first_chars("a\u00e9\u2713\U0001F600b", 4), "a\u00e9\u2713\U0001F600");
  EXPECT_EQ(first_chars("ab", 200), "ab");
  // Ill-formed bytes count as the characters they decode to; the cut never splits a sequence.
  EXPECT_EQ(first_chars("\xE2\x80" "ab", 1), "\xE2\x80");
  EXPECT_EQ(first_chars("\xF0\x9F\x98", 5), "\xF0\x9F\x98");
}

TEST(Utf8, TruncatesByCharactersWithAnEllipsis) {
  EXPECT_EQ(truncate_text("h\xC3\xA9llo", 5), "h\xC3\xA9llo");
  EXPECT_EQ(truncate_text("h\xC3\xA9llo", 3), "h\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(truncate_text("ab", 0), "\xE2\x80\xA6");
  EXPECT_EQ(truncate_text("", 0), "");
}

TEST(Utf8, SplitsAtRunsOfWhiteSpace) {
  using W = std::vector<std::string>;
  EXPECT_EQ(split_white_space("  save\u00a0as \t PDF\n"), (W{"save", "as", "PDF"}));
  EXPECT_EQ(split_white_space("one"), (W{"one"}));
  EXPECT_EQ(split_white_space(" \u2003 "), W{});
  EXPECT_EQ(split_white_space(""), W{});
  // Ill-formed bytes are never taken for white space: they stay inside their word.
  EXPECT_EQ(split_white_space("a\xC2 b"), (W{"a\xC2", "b"}));
}
