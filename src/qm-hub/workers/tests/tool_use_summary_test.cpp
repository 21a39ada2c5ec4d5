// What the owner sees of a tool call, and which calls bring outside content into a turn.
#include <gtest/gtest.h>

#include "qm-base/utf8.hpp"
#include "qm-hub/workers/tool_use_summary.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub {
namespace {

using qm::proto::Value;

// Parses a case's literal text into a Value; every literal used here is valid JSON.
Value json(std::string_view text) { return qm::proto::json_value_from_bytes(text).value(); }

// Phrases apply only to exact, case-sensitive names. "bash" falls to the name-plus-JSON form, and
// a Read whose path is missing or not text, or whose input is not an object, still prints "read "
// with its trailing space.
TEST(SummarizeToolUse, ByToolName) {
  struct Case {
    std::string_view name, input, summary;
  } cases[] = {
      {"Bash", R"({"command":"ls -la"})", "ran: ls -la"},
      {"Read", R"({"file_path":"/etc/hosts"})", "read /etc/hosts"},
      {"Read", R"({})", "read "},
      {"Read", R"({"file_path":7})", "read "},
      {"Read", R"("not an object")", "read "},
      {"Edit", R"({"file_path":"a.txt"})", "Edit a.txt"},
      {"Write", R"({"file_path":"b.txt"})", "Write b.txt"},
      {"MultiEdit", R"({"file_path":"c.txt"})", "MultiEdit c.txt"},
      {"WebFetch", R"({"url":"https://example.com"})", "fetched https://example.com"},
      {"WebSearch", R"({"query":"weather"})", "searched: weather"},
      {"Grep", R"({"pattern":"x"})", R"(Grep {"pattern":"x"})"},
      {"bash", R"({"command":"ls"})", R"(bash {"command":"ls"})"},
      {"Task", "null", "Task null"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_tool_use(c.name, json(c.input)), c.summary) << c.name << c.input;
}

TEST(SummarizeToolUse, CutsTheInputAt120AndTheWholeAt240Characters) {
  std::string long_command(300, 'x');
  auto bash = summarize_tool_use("Bash", Value(qm::proto::Object{{"command", long_command}}));
  // The 305-character line is cut to 240: the 5 characters of "ran: ", then 234 x, then the
  // one-character ellipsis.
  EXPECT_EQ(bash, "ran: " + std::string(234, 'x') + "\u2026");
  EXPECT_EQ(qm::base::char_count(bash), 240u);
  // A command of exactly 235 characters fits.
  EXPECT_EQ(summarize_tool_use("Bash", Value(qm::proto::Object{{"command", std::string(235, 'y')}})),
            "ran: " + std::string(235, 'y'));

  auto other = summarize_tool_use("Glob", Value(qm::proto::Object{{"pattern", std::string(200, 'p')}}));
  // The JSON {"pattern":"…"} has 214 characters and is cut to 120: a 12-character prefix, 107 p
  // and an ellipsis. The 125-character whole then stays under 240.
  EXPECT_EQ(other, "Glob " + std::string(R"({"pattern":")") + std::string(107, 'p') + "\u2026");
  // Characters, not bytes.
  auto wide = summarize_tool_use(
      "Bash",
      Value(qm::proto::Object{{"command", std::string(150, 'a') + "\u00e9\u00e9\u00e9" + std::string(150, 'b')}}));
  // The line has 308 characters but 311 bytes, since each é takes two bytes, so a cut by bytes
  // would not come out at 240 characters.
  EXPECT_EQ(qm::base::char_count(wide), 240u);
}

// The web tools and unknown MCP servers taint and the two local servers never do. The remaining
// server taints only when its tool part holds a fetch word, matched case-sensitively.
TEST(ToolUseTaints, ByToolAndServer) {
  struct Case {
    std::string_view name;
    bool taints;
  } cases[] = {
      {"WebFetch", true},
      {"WebSearch", true},
      {"Read", false},
      {"Grep", false},
      {"mcp__qm-desktop__screenshot", false},
      {"mcp__qm-hub__approve", false},
      {"mcp__kelvane-platform__tasks_list", false},
      {"mcp__kelvane-platform__github_issues", true},
      {"mcp__kelvane-platform__scan_repo", true},
      {"mcp__kelvane-platform__Web", false},  // case-sensitive
      {"mcp__kelvane-platform", false},       // no tool part
      {"mcp__someone-else__anything", true},
      {"mcp__", true},
  };
  // An empty Value is enough here, since only Bash reads its input.
  for (const auto& c : cases) EXPECT_EQ(tool_use_taints(c.name, Value()), c.taints) << c.name;
}

// Each segment is judged by its program, with any path stripped, and for git and package tools by
// its first argument. "git status; git log -1" taints through its second segment, while "echo
// curl" does not, because curl is only an argument there.
TEST(ToolUseTaints, BashCommands) {
  struct Case {
    std::string_view command;
    bool taints;
  } cases[] = {
      {"ls -la", false},
      {"curl -s host", true},
      {"cd /srv && /usr/bin/curl -s host", true},
      {"git -C repo pull", false},
      {"git pull --rebase", true},
      {"git status; git log -1", true},
      {"git commit -m x", false},
      {"npm install x", false},
      {"npm view x", true},
      {"docker pull image", true},
      {"pip3 download x", true},
      {"cargo build", false},
      {"echo ok | nc host 80", true},
      {"echo $(wget -qO- x)", true},
      {"echo `lynx x`", true},
      {"echo curl", false},
      {"cu\\\nrl host", true},  // a continued line is joined first
      {"ls \\\n  -la\nhttps GET x", true},
      {"   \n ;; ", false},
      {"", false},
      {"curly host", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_use_taints("Bash", Value(qm::proto::Object{{"command", std::string(c.command)}})), c.taints)
        << c.command;
  // A command that is a number reads as empty, and an empty command has nothing to taint.
  EXPECT_FALSE(tool_use_taints("Bash", json(R"({"command":5})")));
}

}  // namespace
}  // namespace qm::hub
