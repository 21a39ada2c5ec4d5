#include <gtest/gtest.h>

#include "linear_time_test.hpp"
#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"
#include "test_words.hpp"

namespace qm::agents {
namespace {

Words repeat_words(std::string_view program, std::string_view pattern, std::size_t size) {
  Words w = split_words(program);
  Words unit = split_words(pattern);
  std::size_t bytes = 0;
  while (bytes < size) {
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
    const std::size_t size = kMebibyte / 4;
    expect_linear_text("classify_write_path", unit, size,
                       [&](const std::string& text) { EXPECT_FALSE(classify_write_path(text)) << unit; });
    expect_linear_text("is_secret_path", unit, size, [](const std::string& text) { (void)is_secret_path(text); });
    expect_linear_text("classify_ui_label", unit, size, [](const std::string& text) { (void)classify_ui_label(text); });
    expect_linear_text("scan_script_text", unit, size, [](const std::string& text) { (void)scan_script_text(text); });
  }
  // Found at the very end of a long text.
  EXPECT_EQ(classify_ui_label(repeat_to_mebibyte("word ") + "delete"), RiskReason::deletes_data);
  qm::testing::expect_linear(
      "late word", kMebibyte / 4, [](std::size_t size) { return repeat_to_mebibyte("word ", size) + "delete"; },
      [](const std::string& label) { EXPECT_EQ(classify_ui_label(label), RiskReason::deletes_data); });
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
    auto words = [&](std::size_t size) { return repeat_words(c.program, c.pattern, size); };
    qm::testing::expect_linear(c.program, kMebibyte / 4, words, [](const Words& w) { (void)classify_tool_args(w, w); });
    qm::testing::expect_linear(c.program, kMebibyte / 4, words, [](const Words& w) { (void)classify_program_args(w); });
  }
}

}  // namespace
}  // namespace qm::agents
