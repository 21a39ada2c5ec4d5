// The one option reader of every program's command line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qm-base/options.hpp"

namespace qm::base {
namespace {

using Args = std::vector<std::string>;

// option_value returns the value of the first matching option, taken either from the next element
// or from the text after "=". With JoinedValue::refused the joined form is skipped, so a later
// separate "--session b" wins.
TEST(OptionValue, FirstMatchDecides) {
  struct Case {
    Args args;
    std::optional<std::string> joined_accepted;
    std::optional<std::string> joined_refused;
  };
  // Matching is exact and case-sensitive. The element after the flag is taken even if it looks
  // like an option, and a flag that is the last element gives no value.
  const Case cases[] = {
      {{"--session", "a"}, "a", "a"},
      {{"--session=a"}, "a", std::nullopt},
      {{"--session="}, "", std::nullopt},
      {{"--session"}, std::nullopt, std::nullopt},  // the last element: absent
      {{"--session", "a", "--session", "b"}, "a", "a"},
      {{"--session=a", "--session", "b"}, "a", "b"},
      {{"--session", "--tools"}, "--tools", "--tools"},
      {{"x", "--sessions", "b", "--session-x=c"}, std::nullopt, std::nullopt},
      {{"--Session", "a"}, std::nullopt, std::nullopt},
      {{"--session", ""}, "", ""},
      {{"stray", "--session", "a=b"}, "a=b", "a=b"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(option_value(c.args, "--session"), c.joined_accepted) << ::testing::PrintToString(c.args);
    EXPECT_EQ(option_value(c.args, "--session", JoinedValue::refused), c.joined_refused)
        << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace qm::base
