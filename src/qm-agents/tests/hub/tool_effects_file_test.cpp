// The hub's rating reads the platform's tool-effects file through the one shared reader: the
// "tools" layout makes a map, the flat layout none (the same fixture files the hook reads).

#include <stdlib.h>

#include <gtest/gtest.h>

#include "qm-agents/hub/tool_call.hpp"
#include "qm-agents/tool_effects.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::agents {
namespace {

Tier rated(const std::string& layout, std::string_view tool) {
  const std::string dir = std::string(QM_TOOL_EFFECTS_FIXTURES) + "/" + layout;
  ::setenv("KELVANE_TOOLS_DIR", dir.c_str(), 1);
  auto effects = load_tool_effects(std::nullopt);
  ::unsetenv("KELVANE_TOOLS_DIR");
  return classify_tool_call("mcp__kelvane-platform__" + std::string(tool), *proto::json_value_from_bytes("{}"),
                            effects ? &*effects : nullptr)
      .tier;
}

TEST(ToolEffectsFile, TheToolsLayoutRatesReadingToolsAsReadsAndTheFlatLayoutGivesNoMap) {
  EXPECT_EQ(rated("tools_layout", "list_projects"), Tier::reads);
  EXPECT_EQ(rated("tools_layout", "get_status"), Tier::reads);
  EXPECT_EQ(rated("tools_layout", "task_create"), Tier::changes);
  EXPECT_EQ(rated("tools_layout", "notes"), Tier::changes);  // not a text: skipped
  EXPECT_EQ(rated("flat_layout", "list_projects"), Tier::changes);
}

}  // namespace
}  // namespace qm::agents
