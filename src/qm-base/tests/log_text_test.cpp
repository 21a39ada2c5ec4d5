#include "qm-base/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qm::base::escape_log_text;
using qm::base::terminal_safe_text;

TEST(LogText, EscapesWhatCouldForgeOrHideARecord) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, tab\there", "plain text, tab\there"},
      {"a\nb\nc", "a\n  b\n  c"},
      {"cr\roverwrites", "cr\\u{d}overwrites"},
      {"\x1b[2Kcleared", "\\u{1b}[2Kcleared"},
      {std::string("nul\0byte", 8), "nul\\u{0}byte"},
      {"del\x7f", "del\\u{7f}"},
      {"c1\xc2\x85next", "c1\\u{85}next"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
      {"bad\xff utf8", "bad\xef\xbf\xbd utf8"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x80\xa6", "gr\xc3\xbc\xc3\x9f \xe2\x80\xa6"},
  };
  // Newlines are kept, but each following line gets a two-space indent, so a continuation never
  // starts at the margin like a record of its own.
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
  // The second argument replaces the default two-space indent.
  EXPECT_EQ(escape_log_text("x\ny", " | "), "x\n | y");
}

TEST(LogText, TerminalSafeTextReplacesEveryControlButLineFeedAndTab) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b]52;c;aGk=\x07" "clipboard", r + "]52;c;aGk=" + r + "clipboard"},
      {"cr\r\nqm-agent: done", "cr" + r + "\nqm-agent: done"},
      {std::string("nul\0", 4), "nul" + r},
      {"del\x7f c1\xc2\x9b", "del" + r + " c1" + r},
      {"bad\xff", "bad" + r},
      {"gr\xc3\xbc\xc3\x9f \xe2\x80\xa6", "gr\xc3\xbc\xc3\x9f \xe2\x80\xa6"},
  };
  // Unlike escape_log_text, a carriage return here is replaced rather than escaped, and lines
  // after a newline are not indented.
  for (const auto& c : cases) EXPECT_EQ(terminal_safe_text(c.in), c.out) << c.in;
}

}  // namespace
