/*
 * Checks that fence_code_block wraps text in a fence of three backquotes, or one more than the
 * longest run of backquotes inside, e.g. seven for a run of six.
 */
#include "qm-base/code_fence.hpp"

#include <gtest/gtest.h>

using qm::base::fence_code_block;

TEST(CodeFence, TheFenceOutrunsEveryRunOfBackquotes) {
  struct Case {
    std::string text, fenced;
  } cases[] = {
      {"plain", "```\nplain\n```"},
      {"", "```\n\n```"},
      {"a `b` ``c``", "```\na `b` ``c``\n```"},
      {"```\n**bold**", "````\n```\n**bold**\n````"},
      {"x\n`````` y ```", "```````\nx\n`````` y ```\n```````"},
      {"ends in ```", "````\nends in ```\n````"},
  };
  for (const auto& c : cases) EXPECT_EQ(fence_code_block(c.text), c.fenced) << c.text;
}
