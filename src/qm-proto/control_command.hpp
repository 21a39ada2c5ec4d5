/*
 * Defines every command the control socket accepts as one alternative of a tagged union, told
 * apart by the "cmd" word, with two enums written as hyphenated words. Each field struct lists its
 * keys through the record engine. Fieldless commands share the Bare template.
 * serialize_control_command writes a command as one compact line, and send_control_command picks
 * the alternative to decide how the reply is read.
 */
#pragma once
// The commands sent to the terminal application's control socket. Every optional field is
// written as null when absent, except the gate's "sensitive", which is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm-proto/json.hpp"
#include "qm-proto/records.hpp"

namespace qm::proto {

// The words are the names of the five shortcut settings, with hyphens.
enum class ControlAction : std::uint8_t { dictate, overlay, dictate_to_terminal, dictate_and_send, agent_stop };
// There is one word per enumerator, in the enum's order, so dictate_and_send is written
// "dictate-and-send".
inline constexpr std::string_view kControlActionWords[] = {"dictate", "overlay", "dictate-to-terminal",
                                                           "dictate-and-send", "agent-stop"};
QM_ENUM_WORDS(ControlAction, kControlActionWords)

enum class OverlayOp : std::uint8_t { show, hide, toggle };
// The words follow the enumerators' order: show, hide, toggle.
inline constexpr std::string_view kOverlayOpWords[] = {"show", "hide", "toggle"};
QM_ENUM_WORDS(OverlayOp, kOverlayOpWords)

// The variants of ControlCommand, in declaration order.
namespace control {

// A command without fields: the object with "cmd" alone.
template <std::size_t N>
struct Bare {
  // The distinct N values keep each fieldless command a separate type. Two equal alternatives
  // would make std::holds_alternative, which send_control_command uses on AgentStatus, ill-formed.
  // Each N equals the alternative's index in ControlCommand, for example Bare<14> for
  // agent-status.
  static constexpr auto json() { return struct_variant<Bare>("ControlCommand"); }
};

using Ping = Bare<0>;
using Summon = Bare<1>;
// For example, Action{dictate_and_send} carries "cmd":"action" and "action":"dictate-and-send".
struct Action {
  ControlAction action{};
  static constexpr auto json() {
    return struct_variant<Action>("ControlCommand::Action", field("action", &Action::action));
  }
};
struct Overlay {
  OverlayOp op{};
  static constexpr auto json() { return struct_variant<Overlay>("ControlCommand::Overlay", field("op", &Overlay::op)); }
};
using DictationToggle = Bare<4>;
using DictationStart = Bare<5>;
using DictationStop = Bare<6>;
// "enter" has no or_default, so it is always written, as false by default.
struct TerminalPaste {
  std::string text;
  bool enter = false;
  static constexpr auto json() {
    return struct_variant<TerminalPaste>("ControlCommand::TerminalPaste", field("text", &TerminalPaste::text),
                                         field("enter", &TerminalPaste::enter));
  }
};
struct Window {
  std::string kind;
  static constexpr auto json() { return struct_variant<Window>("ControlCommand::Window", field("kind", &Window::kind)); }
};
// This is the only command with a key left out when absent. Its other keys are always written, and
// "read_only" keeps its underscore unlike the hyphenated tags.
struct AgentGate {
  std::string session;
  std::string tool;
  ActionClass action_class{};  // "class" on the wire
  std::string summary;
  std::optional<std::string> sensitive;  // the risk note; its key is left out when there is none
  bool read_only = false;
  static constexpr auto json() {
    return struct_variant<AgentGate>(
        "ControlCommand::AgentGate", field("session", &AgentGate::session), field("tool", &AgentGate::tool),
        field("class", &AgentGate::action_class), field("summary", &AgentGate::summary),
        field("sensitive", &AgentGate::sensitive).or_default().omit_if_absent(),
        field("read_only", &AgentGate::read_only));
  }
};
// The struct shadows proto::AgentMode, so the member's type must be qualified. Its absent fields
// are written as null, and send_control_command reads its reply refusing repeated keys.
struct AgentMode {
  std::optional<proto::AgentMode> mode;
  std::optional<std::uint32_t> minutes;
  std::optional<std::string> session;
  static constexpr auto json() {
    return struct_variant<AgentMode>("ControlCommand::AgentMode", field("mode", &AgentMode::mode),
                                     field("minutes", &AgentMode::minutes), field("session", &AgentMode::session));
  }
};
// With no id, the "id" key is written as null.
struct AgentAnswer {
  bool yes = false;
  std::optional<std::uint64_t> id;
  static constexpr auto json() {
    return struct_variant<AgentAnswer>("ControlCommand::AgentAnswer", field("yes", &AgentAnswer::yes),
                                       field("id", &AgentAnswer::id));
  }
};
using AgentStop = Bare<12>;
using AgentResume = Bare<13>;
using AgentStatus = Bare<14>;
using TabList = Bare<15>;
struct TabOpen {
  std::optional<std::string> profile;
  static constexpr auto json() {
    return struct_variant<TabOpen>("ControlCommand::TabOpen", field("profile", &TabOpen::profile));
  }
};
// "tab" is a plain number with no default on the wire. The session is written as null when absent.
struct TabSend {
  std::uint64_t tab = 0;
  std::string text;
  bool enter = false;
  std::optional<std::string> session;
  static constexpr auto json() {
    return struct_variant<TabSend>("ControlCommand::TabSend", field("tab", &TabSend::tab), field("text", &TabSend::text),
                                   field("enter", &TabSend::enter), field("session", &TabSend::session));
  }
};
// Without a count, "lines" is written as null.
struct TabRead {
  std::uint64_t tab = 0;
  std::optional<std::uint32_t> lines;
  static constexpr auto json() {
    return struct_variant<TabRead>("ControlCommand::TabRead", field("tab", &TabRead::tab),
                                   field("lines", &TabRead::lines));
  }
};
using HubStatus = Bare<19>;
struct HubEnable {
  bool on = false;
  static constexpr auto json() { return struct_variant<HubEnable>("ControlCommand::HubEnable", field("on", &HubEnable::on)); }
};
struct HubPair {
  std::string kind;
  std::optional<std::string> channel;
  static constexpr auto json() {
    return struct_variant<HubPair>("ControlCommand::HubPair", field("kind", &HubPair::kind),
                                   field("channel", &HubPair::channel));
  }
};
using HubDevices = Bare<22>;
struct HubRevoke {
  std::string id;
  static constexpr auto json() { return struct_variant<HubRevoke>("ControlCommand::HubRevoke", field("id", &HubRevoke::id)); }
};
using HubCut = Bare<24>;
using HubUncut = Bare<25>;
using Status = Bare<26>;
using Quit = Bare<27>;
// A null args is written as "args":null, not left out.
struct Debug {
  std::string op;
  Value args;  // written unchanged, null included
  static constexpr auto json() {
    return struct_variant<Debug>("ControlCommand::Debug", field("op", &Debug::op), field("args", &Debug::args));
  }
};

}  // namespace control

// One request to the terminal application, tagged by "cmd".
struct ControlCommand
    : TaggedVariant<control::Ping, control::Summon, control::Action, control::Overlay, control::DictationToggle,
                    control::DictationStart, control::DictationStop, control::TerminalPaste, control::Window,
                    control::AgentGate, control::AgentMode, control::AgentAnswer, control::AgentStop,
                    control::AgentResume, control::AgentStatus, control::TabList, control::TabOpen, control::TabSend,
                    control::TabRead, control::HubStatus, control::HubEnable, control::HubPair, control::HubDevices,
                    control::HubRevoke, control::HubCut, control::HubUncut, control::Status, control::Quit,
                    control::Debug> {
  using TaggedVariant::TaggedVariant;
  // The tag words follow the alternatives' order one for one, 29 of each: word 15, "agent-status",
  // names alternative 14, control::AgentStatus. Adding a command means changing both lists in
  // step.
  static constexpr auto json() {
    return tagged_union<ControlCommand>(
        "ControlCommand", "cmd", "ping", "summon", "action", "overlay", "dictation-toggle", "dictation-start",
        "dictation-stop", "terminal-paste", "window", "agent-gate", "agent-mode", "agent-answer", "agent-stop",
        "agent-resume", "agent-status", "tab-list", "tab-open", "tab-send", "tab-read", "hub-status", "hub-enable",
        "hub-pair", "hub-devices", "hub-revoke", "hub-cut", "hub-uncut", "status", "quit", "debug");
  }
};

// The command as one line: compact JSON, then exactly one "\n".
std::string serialize_control_command(const ControlCommand& command);

}  // namespace qm::proto
