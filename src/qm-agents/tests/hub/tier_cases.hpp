/*
 * Shared helpers for the tier tables: each command is wrapped as a Bash tool call with no
 * tool-effects table, and only its tier is compared with the expected one.
 */
#pragma once
// Tables of shell commands and the tier the hub rates each with.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "qm-agents/hub/tool_call.hpp"

namespace qm::agents {

struct TierCase {
  std::string_view command;
  Tier tier;
};

inline ToolCallRating rate_command_line(std::string_view command) {
  return classify_tool_call("Bash", qm::proto::Value(qm::proto::Object{{"command", qm::proto::Value(command)}}),
                            nullptr);
}

inline Tier tier_of(std::string_view command) { return rate_command_line(command).tier; }

inline void expect_tiers(std::initializer_list<TierCase> cases) {
  for (const auto& c : cases) {
    // Both tiers are compared as int, so a failure prints two numbers and the command that
    // produced them.
    EXPECT_EQ(static_cast<int>(tier_of(c.command)), static_cast<int>(c.tier)) << c.command;
  }
}

}  // namespace qm::agents
