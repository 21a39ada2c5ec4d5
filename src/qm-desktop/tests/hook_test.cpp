// The pre-tool-use decision as one table: every mode against the shell, edit and platform
// tools, compared as the exact bytes the hook prints.

#include <gtest/gtest.h>

#include <string>

#include "qm-desktop/hook.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::desktop {
namespace {

using proto::AgentMode;
using proto::AgentSnapshot;

// Parses the hook's stdin and renders the printed line. Both an unparseable input and a call that
// hook_decide leaves alone give the empty string. So an empty expected value in the table means
// the hook prints nothing; for example, the "not JSON" row stops at the parse.
std::string decide(const std::string& input, const HookContext& context) {
  auto parsed = proto::json_value_from_bytes(input);
  if (!parsed) return {};
  auto decision = hook_decide(*parsed, context);
  return decision ? proto::to_json(*decision) + "\n" : std::string();
}

// Builds the exact bytes expected, key order and lack of spaces included, so to_json must write
// the same layout. The reason is pasted in unescaped, so it must hold nothing JSON would escape.
std::string line(std::string_view decision, std::string_view reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")" + std::string(decision) +
         R"(","permissionDecisionReason":")" + std::string(reason) + "\"}}\n";
}

// A missing mode leaves the snapshot empty, which gives the "no application" rows. Otherwise the
// snapshot carries the mode, the trusted seconds left (600 unless given) and the session trusted
// mode is tied to. The caller's own session defaults to "s1", which is what trusted_mine matches
// and trusted_other, tied to "s2", does not.
HookContext in_mode(std::optional<AgentMode> mode, std::optional<std::uint64_t> secs = 600,
                    std::optional<std::string> trusted_session = std::nullopt, std::string session = "s1") {
  HookContext c;
  c.session = std::move(session);
  if (mode) {
    AgentSnapshot s;
    s.mode = *mode;
    s.trusted_secs_left = secs;
    s.trusted_session = std::move(trusted_session);
    c.snapshot = s;
  }
  // Effect words for platform tools: "read" and "none" leave list_orders and ping unjudged even in
  // watch mode. The other word, "write", is treated as changing, like a tool missing from the map.
  c.tool_effects = agents::ToolEffects{{"list_orders", "read"}, {"ping", "none"}, {"make_order", "write"}};
  return c;
}

// The command is pasted into the JSON raw, so test commands must avoid quotes and backslashes.
std::string bash(const std::string& command) {
  return R"({"tool_name":"Bash","tool_input":{"command":")" + command + "\"}}";
}

constexpr std::string_view kWatchChange =
    "Watch mode: the agent may only look, and this command could change something. The person can switch the mode "
    "in the Quellmark overlay.";
// Shared by the shell and platform rows, so trusted mode allows with one reason whatever the tool.
constexpr std::string_view kTrusted = "Trusted mode: a task the person handed over for a while.";
constexpr std::string_view kEstop =
    "Quellmark's emergency stop is on; nothing is done until the person lifts it (quellmark --agent resume).";
// Ask and trusted both answer this edit of a start-up file with "ask" and the same reason, with no
// mode prefix.
constexpr std::string_view kEdit = "This edit changes a file that starts programs or holds credentials.";
constexpr std::string_view kWatchEdit =
    "Watch mode: the agent may only look. The person can switch the mode in the Quellmark overlay.";

// The deny line for a changing platform tool in watch mode. The name is whatever follows the
// platform prefix, even an empty one.
std::string watch_platform(std::string_view name) {
  return line("deny", "Watch mode: the agent may only look, and the Kelvane tool " + std::string(name) +
                          " changes Kelvane's data. The person can switch the mode in the Quellmark overlay.");
}

TEST(HookDecide, EveryModeAgainstEveryKindOfCall) {
  const HookContext watch = in_mode(AgentMode::watch), ask = in_mode(AgentMode::ask),
                    trusted = in_mode(AgentMode::trusted), none = in_mode(std::nullopt);
  // Trusted mode allows only with time left and a matching or absent session. Sixty seconds for
  // "s1" allows, while a session of "s2", zero seconds or unknown time all fall back to the
  // ask-mode answer.
  const HookContext trusted_mine = in_mode(AgentMode::trusted, 60, "s1"),
                    trusted_other = in_mode(AgentMode::trusted, 60, "s2"),
                    trusted_out = in_mode(AgentMode::trusted, 0), trusted_unknown = in_mode(AgentMode::trusted, {});
  const std::string ask_change = line("ask", "Ask mode: the person says yes first.");
  const std::string read_only = line("allow", "A read-only command.");
  const std::string deletes = bash("rm -rf build");
  const std::string changes = bash("touch notes.txt");
  const std::string secret = bash("cat ~/.ssh/id_ed25519");
  // The context is held by reference, which holds because the contexts above outlive the array.
  struct Case {
    const char* what;
    const HookContext& context;
    std::string input;
    std::string expected;
  } cases[] = {
      {"watch, read-only", watch, bash("ls -l"), line("allow", "Watch mode: a read-only command.")},
      {"watch, changing", watch, changes, line("deny", kWatchChange)},
      {"watch, reads a secret", watch, secret, line("deny", kWatchChange)},
      {"ask, read-only", ask, bash("ls -l"), read_only},
      {"ask, changing", ask, changes, ask_change},
      {"ask, with a reason", ask, deletes, line("ask", "This command deletes or overwrites data.")},
      {"ask, reads a secret", ask, secret, line("ask", "This command reads passwords, keys or tokens.")},
      {"trusted, changing", trusted, changes, line("allow", kTrusted)},
      {"trusted, with a reason", trusted, deletes,
       line("ask", "Trusted mode still asks: this command deletes or overwrites data.")},
      {"trusted for this session", trusted_mine, changes, line("allow", kTrusted)},
      {"trusted for another session", trusted_other, changes, ask_change},
      {"trusted, run out", trusted_out, changes, ask_change},
      {"trusted, time left unknown", trusted_unknown, changes, ask_change},
      {"no application, read-only", none, bash("ls"), read_only},
      {"no application, changing", none, changes, ask_change},
      {"no tool_input", none, R"({"tool_name":"Bash"})", ask_change},
      {"command not a string", none, R"({"tool_name":"Bash","tool_input":{"command":5}})", ask_change},

      {"edit of a start-up file, ask", ask, R"({"tool_name":"Write","tool_input":{"file_path":"/home/u/.bashrc"}})",
       line("ask", kEdit)},
      {"edit of a start-up file, trusted", trusted,
       R"({"tool_name":"Edit","tool_input":{"file_path":"/home/u/.bashrc"}})", line("ask", kEdit)},
      {"edit of an ordinary file", trusted, R"({"tool_name":"Write","tool_input":{"file_path":"src/a.c"}})", ""},
      {"the first path that is a string", ask,
       R"({"tool_name":"NotebookEdit","tool_input":{"file_path":1,"notebook_path":"/home/u/.bashrc"}})",
       line("ask", kEdit)},
      {"edit in watch mode", watch, R"({"tool_name":"MultiEdit","tool_input":{"file_path":"src/a.c"}})",
       line("deny", kWatchEdit)},

      {"platform read", watch, R"({"tool_name":"mcp__kelvane-platform__list_orders"})", ""},
      {"platform none", ask, R"({"tool_name":"mcp__kelvane-platform__ping"})", ""},
      {"platform other word, watch", watch, R"({"tool_name":"mcp__kelvane-platform__make_order"})",
       watch_platform("make_order")},
      {"platform unmapped, watch", watch, R"({"tool_name":"mcp__kelvane-platform__x"})", watch_platform("x")},
      {"platform, ask", ask, R"({"tool_name":"mcp__kelvane-platform__make_order"})",
       line("ask", "Ask mode: the Kelvane tool make_order changes Kelvane's data; the person says yes first.")},
      {"platform, trusted", trusted, R"({"tool_name":"mcp__kelvane-platform__make_order"})", line("allow", kTrusted)},
      {"platform with a reason, ask", ask, R"({"tool_name":"mcp__kelvane-platform__delete_order"})",
       line("ask", "The Kelvane tool delete_order deletes or overwrites data.")},
      {"platform with a reason, trusted", trusted, R"({"tool_name":"mcp__kelvane-platform__delete_order"})",
       line("ask", "Trusted mode still asks: the Kelvane tool delete_order deletes or overwrites data.")},

      {"another tool", watch, R"({"tool_name":"Read","tool_input":{"file_path":"/etc/shadow"}})", ""},
      {"the desktop's own tools", watch, R"({"tool_name":"mcp__qm-desktop__click"})", ""},
      {"no tool name", ask, R"({"tool_input":{"command":"rm -rf /"}})", ""},
      {"not JSON", ask, "{\"tool_name\":", ""},
  };
  // Each row's label is streamed into the failure message, so a failing comparison names its case.
  for (const auto& c : cases) EXPECT_EQ(decide(c.input, c.context), c.expected) << c.what;
}

// A missing map and an empty one both leave the platform tool unmapped. Even list_orders,
// read-only in the table's map, is then denied in watch mode.
TEST(HookDecide, TheEmptyOrMissingEffectsMapLeavesEveryPlatformToolChanging) {
  HookContext c = in_mode(AgentMode::watch);
  c.tool_effects.reset();
  EXPECT_EQ(decide(R"({"tool_name":"mcp__kelvane-platform__list_orders"})", c), watch_platform("list_orders"));
  c.tool_effects = agents::ToolEffects{};
  // A name that ends right after the prefix is still judged, with an empty tool name in the
  // reason.
  EXPECT_EQ(decide(R"({"tool_name":"mcp__kelvane-platform__"})", c), watch_platform(""));
}

// Either source of the stop, the file flag or the snapshot flag, is tried alone on top of trusted
// mode. That shows the stop outranks the mode that would otherwise allow.
TEST(HookDecide, TheEmergencyStopDeniesEveryJudgedCallButLeavesOthersAlone) {
  HookContext by_file = in_mode(AgentMode::trusted);
  by_file.estop_file = true;
  HookContext by_snapshot = in_mode(AgentMode::trusted);
  // The arrow is valid only because in_mode was given a mode and so filled the snapshot.
  by_snapshot.snapshot->estop = true;
  for (const HookContext* c : {&by_file, &by_snapshot}) {
    EXPECT_EQ(decide(bash("ls"), *c), line("deny", kEstop));
    EXPECT_EQ(decide(R"({"tool_name":"mcp__kelvane-platform__list_orders"})", *c), line("deny", kEstop));
    EXPECT_EQ(decide(R"({"tool_name":"Edit","tool_input":{"file_path":"a"}})", *c), line("deny", kEstop));
    // Read is a tool the hook never judges, so it still prints nothing while the stop is on.
    EXPECT_EQ(decide(R"({"tool_name":"Read"})", *c), "");
  }
}

TEST(HookDecide, AReadOnlyCommandWithAReasonIsAskedInWatchMode) {
  // The classifier may mark a command that only reads with a reason (a secret it reads); the
  // strictest mode then asks, as ask mode does, instead of letting it through.
  const agents::CommandRisk reading_a_key{agents::RiskReason::reads_secrets, true};
  // Calls shell_decision directly with a hand-made risk, bypassing the classifier. Both sides go
  // through to_json, so the comparison is of printed bytes as in the table.
  EXPECT_EQ(proto::to_json(*shell_decision(HookMode::watch, reading_a_key)),
            proto::to_json(hook_output("ask", "This command reads passwords, keys or tokens.")));
  // The same read-only risk with no reason gives the watch-mode allow. The reason alone turns it
  // into "ask".
  EXPECT_EQ(proto::to_json(*shell_decision(HookMode::watch, agents::CommandRisk{std::nullopt, true})),
            proto::to_json(hook_output("allow", "Watch mode: a read-only command.")));
}

}  // namespace
}  // namespace qm::desktop
