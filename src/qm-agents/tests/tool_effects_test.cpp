/*
 * Tests parse_tool_effects, which turns the "tools" object of a JSON document into a map of tool
 * names to effect words, and load_tool_effects, which reads mcp/tool-effects.json from a tools
 * directory. That directory is KELVANE_TOOLS_DIR when it names an existing directory, otherwise
 * .local/share/kelvane-platform/tools under the given home. The second test changes the process
 * environment, so it unsets the variable before and after.
 */
#include "qm-agents/tool_effects.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qm::agents {
namespace {

TEST(ToolEffects, TheToolsObjectMakesTheMapWithOtherEntriesSkipped) {
  EXPECT_EQ(parse_tool_effects(R"({"tools":{"list":"read","rm":"none"}})"),
            (ToolEffects{{"list", "read"}, {"rm", "none"}}));
  // Non-string values are dropped, and with the duplicate key "a" the later entry wins.
  EXPECT_EQ(parse_tool_effects(R"({"version":2,"tools":{"a":"read","n":1,"z":null,"o":{},"a":"none"}})"),
            (ToolEffects{{"a", "none"}}));
  // Surrounding whitespace and a trailing line feed are accepted; an empty "tools" object gives an
  // empty map, not nullopt.
  EXPECT_EQ(parse_tool_effects(R"(  {"tools":{}}
)"), ToolEffects{});
  // The flat layout, and anything without a "tools" object, gives no map.
  for (const char* bad : {R"({"list":"read"})", R"({"tools":["read"]})", R"({"tools":"read"})", R"(["read"])",
                          R"({"tools":{"a":"x"}} x)", "", "{", "{\"tools\":{\"a\":\"\xff\"}}"}) {
    // Trailing text, empty or cut-off input, and a string holding an ill-formed byte all give
    // nullopt.
    EXPECT_EQ(parse_tool_effects(bad), std::nullopt) << bad;
  }
}

TEST(ToolEffects, FoundThroughTheEnvironmentOrTheHomeDirectory) {
  qm::testing::TempDir dir;
  const std::string home = dir / "home";
  const std::string tools = home + "/.local/share/kelvane-platform/tools";
  ::unsetenv("KELVANE_TOOLS_DIR");
  EXPECT_EQ(load_tool_effects(home), std::nullopt);
  // With neither a home nor the variable there is nowhere to look.
  EXPECT_EQ(load_tool_effects(std::nullopt), std::nullopt);

  // The empty suffix makes the home directory itself, so each parent exists before its child.
  for (const char* d : {"", "/.local", "/.local/share", "/.local/share/kelvane-platform",
                        "/.local/share/kelvane-platform/tools", "/.local/share/kelvane-platform/tools/mcp"})
    ::mkdir((home + d).c_str(), 0700);
  EXPECT_EQ(tools_dir(home), std::optional<std::string>(tools));
  EXPECT_EQ(load_tool_effects(home), std::nullopt);  // no file yet
  qm::testing::write_file(tools + "/mcp/tool-effects.json", R"({"tools":{"list":"read"}})");
  EXPECT_EQ(load_tool_effects(home), (ToolEffects{{"list", "read"}}));

  // KELVANE_TOOLS_DIR wins when it names a directory, and is passed over when it does not.
  const std::string other = dir / "other";
  ::mkdir(other.c_str(), 0700);
  ::mkdir((other + "/mcp").c_str(), 0700);
  qm::testing::write_file(other + "/mcp/tool-effects.json", R"({"tools":{"x":"none"}})");
  ::setenv("KELVANE_TOOLS_DIR", other.c_str(), 1);
  EXPECT_EQ(load_tool_effects(home), (ToolEffects{{"x", "none"}}));
  ::setenv("KELVANE_TOOLS_DIR", (dir / "missing").c_str(), 1);
  // A variable naming no directory falls back to the home directory's file.
  EXPECT_EQ(load_tool_effects(home), (ToolEffects{{"list", "read"}}));
  ::unsetenv("KELVANE_TOOLS_DIR");
}

}  // namespace
}  // namespace qm::agents
