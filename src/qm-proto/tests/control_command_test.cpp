// The 29 control commands as the terminal application receives them: key order, null versus
// left out, and the single line feed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-proto/control_command.hpp"

namespace qm::proto {
namespace {

TEST(ControlCommand, GoldenBytesForAllCommands) {
  struct Case {
    ControlCommand command;
    std::string line;
  };
  const std::vector<Case> cases = {
      {control::Ping{}, R"({"cmd":"ping"})"},
      {control::Summon{}, R"({"cmd":"summon"})"},
      {control::Action{ControlAction::dictate_to_terminal}, R"({"cmd":"action","action":"dictate-to-terminal"})"},
      {control::Overlay{OverlayOp::toggle}, R"({"cmd":"overlay","op":"toggle"})"},
      {control::DictationToggle{}, R"({"cmd":"dictation-toggle"})"},
      {control::DictationStart{}, R"({"cmd":"dictation-start"})"},
      {control::DictationStop{}, R"({"cmd":"dictation-stop"})"},
      {control::TerminalPaste{"echo \"hi\"\tthere", true}, R"({"cmd":"terminal-paste","text":"echo \"hi\"\tthere","enter":true})"},
      {control::Window{"settings"}, R"({"cmd":"window","kind":"settings"})"},
      {control::AgentGate{"s1", "click", ActionClass::input, "click OK", std::nullopt, false},
       R"({"cmd":"agent-gate","session":"s1","tool":"click","class":"input","summary":"click OK","read_only":false})"},
      {control::AgentGate{"s1", "run", ActionClass::command, "rm -r x", "deletes files", true},
       R"({"cmd":"agent-gate","session":"s1","tool":"run","class":"command","summary":"rm -r x","sensitive":"deletes files","read_only":true})"},
      {control::AgentMode{}, R"({"cmd":"agent-mode","mode":null,"minutes":null,"session":null})"},
      {control::AgentMode{AgentMode::trusted, 15u, "s2"}, R"({"cmd":"agent-mode","mode":"trusted","minutes":15,"session":"s2"})"},
      {control::AgentAnswer{true, std::nullopt}, R"({"cmd":"agent-answer","yes":true,"id":null})"},
      {control::AgentAnswer{false, 18446744073709551615u}, R"({"cmd":"agent-answer","yes":false,"id":18446744073709551615})"},
      {control::AgentStop{}, R"({"cmd":"agent-stop"})"},
      {control::AgentResume{}, R"({"cmd":"agent-resume"})"},
      {control::AgentStatus{}, R"({"cmd":"agent-status"})"},
      {control::TabList{}, R"({"cmd":"tab-list"})"},
      {control::TabOpen{}, R"({"cmd":"tab-open","profile":null})"},
      {control::TabOpen{"zsh"}, R"({"cmd":"tab-open","profile":"zsh"})"},
      {control::TabSend{3, "ls", true, std::nullopt}, R"({"cmd":"tab-send","tab":3,"text":"ls","enter":true,"session":null})"},
      {control::TabSend{3, "ls", false, "s"}, R"({"cmd":"tab-send","tab":3,"text":"ls","enter":false,"session":"s"})"},
      {control::TabRead{7, std::nullopt}, R"({"cmd":"tab-read","tab":7,"lines":null})"},
      {control::TabRead{7, 200u}, R"({"cmd":"tab-read","tab":7,"lines":200})"},
      {control::HubStatus{}, R"({"cmd":"hub-status"})"},
      {control::HubEnable{true}, R"({"cmd":"hub-enable","on":true})"},
      {control::HubPair{"chat", std::nullopt}, R"({"cmd":"hub-pair","kind":"chat","channel":null})"},
      {control::HubPair{"chat", "slack"}, R"({"cmd":"hub-pair","kind":"chat","channel":"slack"})"},
      {control::HubDevices{}, R"({"cmd":"hub-devices"})"},
      {control::HubRevoke{"d\u00e9v"}, R"({"cmd":"hub-revoke","id":"dév"})"},
      {control::HubCut{}, R"({"cmd":"hub-cut"})"},
      {control::HubUncut{}, R"({"cmd":"hub-uncut"})"},
      {control::Status{}, R"({"cmd":"status"})"},
      {control::Quit{}, R"({"cmd":"quit"})"},
      {control::Debug{"dump", Value()}, R"({"cmd":"debug","op":"dump","args":null})"},
      {control::Debug{"dump", Value(Object{{"b", Value(Value::Array{Value(1.5), Value(-2)})}, {"a", Value("\x01")}})},
       R"({"cmd":"debug","op":"dump","args":{"b":[1.5,-2],"a":"\u0001"}})"},
  };
  // One flag per alternative of the command variant, indexed by `command.index()`. The size comes
  // from `std::variant_size_v`, so a new alternative with no golden line leaves its flag false and
  // fails the check below.
  std::vector<bool> seen(std::variant_size_v<ControlCommand::variant_type>);
  for (const auto& c : cases) {
    // Serialization must give the golden JSON followed by exactly one line feed, with nothing else
    // after it.
    EXPECT_EQ(serialize_control_command(c.command), c.line + "\n");
    // A command listed more than once, with its optional fields empty and then set, only sets its
    // flag again.
    seen[c.command.index()] = true;
  }
  // Reports by index every alternative that no case produced.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "command " << i << " has no golden line";
}

}  // namespace
}  // namespace qm::proto
