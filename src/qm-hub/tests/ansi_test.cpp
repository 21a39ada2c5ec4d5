/*
 * Runs strip_ansi over a table of terminal byte strings, each paired with the plain text it must
 * leave: colour and cursor sequences, titles ended by BEL or ESC backslash, unterminated sequences
 * running to the end, CR LF folded to LF, dropped C0, DEL and C1 controls, and ill-formed bytes
 * replaced by U+FFFD. Each case's name is streamed into its failure message.
 */
#include <gtest/gtest.h>

#include "qm-hub/util/ansi.hpp"

namespace qm::hub {
namespace {

TEST(StripAnsi, TerminalOutputBecomesPlainText) {
  // in is a std::string, not a C string, so the case built with an explicit length of 7 keeps its
  // embedded NUL byte.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"colour around a word", "\x1b[31mred\x1b[0m", "red"},
      {"cursor moves and erase", "a\x1b[2K\x1b[1;1Hb\x1b[?25l", "ab"},
      {"title ended by BEL", "\x1b]0;title\x07" "after", "after"},
      {"title ended by ESC backslash", "\x1b]0;title\x1b\\after", "after"},
      {"ESC inside a title does not end it", "\x1b]0;a\x1bxb\x07" "after", "after"},
      {"ESC BEL ends a title at the BEL", "\x1b]0;a\x1b\x07" "after", "after"},
      {"unterminated title runs to the end", "x\x1b]0;never ends", "x"},
      {"unterminated control sequence", "x\x1b[12;3", "x"},
      {"character set selection", "\x1b(Bplain", "plain"},
      {"intermediates then final", "\x1b# 8z", "z"},
      {"two-character escape", "\x1b" "7saved\x1b" "8", "saved"},
      {"lone ESC at the end", "end\x1b", "end"},
      {"CR LF keeps the LF, tab stays", "a\tb\r\nc", "a\tb\nc"},
      {"other controls and DEL dropped", std::string("a\x01\x08\x7f" "b\0c", 7), "abc"},
      {"C1 controls dropped", "a\xc2\x9b" "31mb\xc2\x85" "c", "a31mbc"},
      {"other characters kept", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"ill-formed bytes become U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace qm::hub
