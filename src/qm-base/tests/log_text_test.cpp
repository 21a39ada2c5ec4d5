#include "qm-base/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qm::base::escape_log_text;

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
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
  EXPECT_EQ(escape_log_text("x\ny", " | "), "x\n | y");
}

}  // namespace
