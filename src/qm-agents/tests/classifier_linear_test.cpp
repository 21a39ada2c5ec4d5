#include <gtest/gtest.h>

#include "linear_time_test.hpp"
#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"
#include "test_words.hpp"

namespace qm::agents {
namespace {

Words repeat_words(std::string_view program, std::string_view pattern) {
  Words w = split_words(program);
  Words unit = split_words(pattern);
  std::size_t bytes = 0;
  while (bytes < kMebibyte) {
    for (const auto& u : unit) {
      w.push_back(u);
      bytes += u.size() + 1;
    }
  }
  return w;
}

TEST(ClassifierLinearTime, PathsAndLabels) {
  for (std::string_view unit : {"/.ss/.clau", "/.config/quellmar", "delet_", "empty tras", "ÖÄÜ löschenx ",
                                "passwor enteR ", "a", "\xFF\xFE"}) {
    std::string text = repeat_to_mebibyte(unit);
    expect_fast("classify_write_path", [&] { EXPECT_FALSE(classify_write_path(text)) << unit; });
    expect_fast("is_secret_path", [&] { (void)is_secret_path(text); });
    expect_fast("classify_ui_label", [&] { (void)classify_ui_label(text); });
    expect_fast("scan_script_text", [&] { (void)scan_script_text(text); });
  }
  // Found at the very end of a long text.
  std::string label = repeat_to_mebibyte("word ") + "delete";
  expect_fast("late word", [&] { EXPECT_EQ(classify_ui_label(label), RiskReason::deletes_data); });
}

TEST(ClassifierLinearTime, ArgumentLists) {
  struct Case {
    std::string_view program;
    std::string_view pattern;
  };
  const Case cases[] = {
      {"curl", "-sL -H x:y"},   {"curl", "-sXGET"},          {"git branch", "x --merged"},
      {"nmcli", "-f NAME con"}, {"printenv", "path_ädd"},    {"tee", "/tmp/x a"},
      {"sed -i", "x /tmp/a"},   {"xrandr", "--query"},       {"uniq", "-c"},
      {"brightnessctl", "g"},   {"find .", "-name x"},        {"ip", "addr"},
      {"python3", "-V"},        {"date", "+%s"},             {"hostname", "-f"},
  };
  for (const auto& c : cases) {
    Words w = repeat_words(c.program, c.pattern);
    expect_fast(c.program, [&] { (void)classify_tool_args(w, w); });
    expect_fast(c.program, [&] { (void)classify_program_args(w); });
  }
}

}  // namespace
}  // namespace qm::agents
