/*
 * Decides, for a pre-tool-use hook event, whether a tool call goes ahead, and forwards every other
 * event to the hub. run_hook_event parses the JSON input and builds a HookContext from four
 * sources: the application's agent snapshot, the session variable, the emergency stop file and the
 * tool-effects table under HOME. hook_decide sorts the tool into shell, edit or platform and
 * refuses every one of them while the stop is on. Otherwise it resolves the mode through hook_mode
 * and hands off to the matching decision function. The printed result is one JSON line, or nothing
 * when no decision is made.
 */
#include "qm-desktop/hook.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"
#include "qm-desktop/gate.hpp"
#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/control_socket.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::desktop {

namespace {

using namespace std::chrono_literals;
using proto::Value;

// A snapshot query waits at most this long; on any failure the snapshot is empty, and hook_mode
// then falls back to ask mode.
constexpr auto kSnapshotTimeout = 1500ms;
constexpr auto kPaneEventTimeout = 800ms;
// A tool name with this prefix is a platform tool; the text after the prefix is the name looked up
// in the effects table and passed to the label classifier.
constexpr std::string_view kPlatformPrefix = "mcp__kelvane-platform__";

constexpr std::string_view kEmergencyStop =
    "Quellmark's emergency stop is on; nothing is done until the person lifts it (quellmark --agent resume).";
constexpr std::string_view kTrustedAllow = "Trusted mode: a task the person handed over for a while.";

enum class ToolKind { shell, edit, platform };

// The pointer points into v, so it is valid only while v lives; it is null when the key is missing
// or its value is not a string.
const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// A tool whose effect is listed as "read" or "none" gets no decision. A missing or empty table
// skips that lookup, so every platform tool is then judged as changing data. Watch denies whatever
// the label says, while trusted allows only when classify_ui_label finds no reason.
std::optional<Value> platform_decision(HookMode mode, std::string_view name, const HookContext& context) {
  if (context.tool_effects && !context.tool_effects->empty()) {
    auto it = context.tool_effects->find(name);
    if (it != context.tool_effects->end() && (it->second == "read" || it->second == "none")) return std::nullopt;
  }
  auto reason = agents::classify_ui_label(name);
  switch (mode) {
    case HookMode::watch:
      return hook_output("deny", fmt::format("Watch mode: the agent may only look, and the Kelvane tool {} changes "
                                             "Kelvane's data. The person can switch the mode in the Quellmark overlay.",
                                             name));
    case HookMode::trusted:
      if (!reason) return hook_output("allow", kTrustedAllow);
      return hook_output("ask",
                         fmt::format("Trusted mode still asks: the Kelvane tool {} {}.", name, agents::reason_text(*reason)));
    case HookMode::ask:
      if (!reason) return hook_output("ask", fmt::format("Ask mode: the Kelvane tool {} changes Kelvane's data; the "
                                                         "person says yes first.",
                                                         name));
      return hook_output("ask", fmt::format("The Kelvane tool {} {}.", name, agents::reason_text(*reason)));
  }
  // Reached only for a mode value outside the three enumerators.
  return std::nullopt;
}

// Watch denies every edit, whatever the file is. In the other modes only a path flagged by
// classify_write_path is put to the person; all other edits get no decision.
std::optional<Value> edit_decision(HookMode mode, const Value& input) {
  if (mode == HookMode::watch)
    return hook_output("deny", "Watch mode: the agent may only look. The person can switch the mode in the Quellmark "
                               "overlay.");
  std::string_view path;
  if (const Value* args = input.find("tool_input")) {
    // The first of these keys that holds a string wins; when none does, the empty path goes to the
    // classifier.
    for (std::string_view key : {"file_path", "notebook_path", "path"}) {
      if (const std::string* p = string_member(*args, key)) {
        path = *p;
        break;
      }
    }
  }
  if (agents::classify_write_path(path))
    return hook_output("ask", "This edit changes a file that starts programs or holds credentials.");
  return std::nullopt;
}

std::optional<proto::AgentSnapshot> read_snapshot(const std::string& socket) {
  proto::control::AgentMode command;  // mode, minutes and session all null: only asks
  // A transport failure, a reply that is not ok and unreadable data all give an empty snapshot.
  auto reply = proto::send_control_command(socket, proto::ControlCommand(std::move(command)), kSnapshotTimeout);
  if (!reply || !reply->ok) return std::nullopt;
  auto snapshot = proto::read_agent_snapshot(std::move(reply->data));
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

// Both an unset variable and an empty one give the empty string.
std::string session_from(const EnvLookup& env) {
  return env_nonempty(env, "QM_SESSION_ID").value_or(std::string());
}

void send_pane_event(std::string_view event, std::string_view input, const config::Paths& paths,
                     const EnvLookup& env) {
  proto::admin::PaneEvent pane;
  pane.session = session_from(env);
  pane.kind = std::string(event);
  // The message is copied only when the input parses and carries a string "message" member.
  if (auto parsed = proto::json_value_from_bytes(input))
    if (const std::string* message = string_member(*parsed, "message")) pane.message = *message;
  // The exchange's result is discarded, so a hub that is down changes nothing the hook prints.
  std::string line = proto::write_admin_request_line(proto::AdminRequest(std::move(pane)));
  (void)proto::exchange_line(paths.hub_socket(), line, kPaneEventTimeout);
}

}  // namespace

HookMode hook_mode(const HookContext& context) {
  if (!context.snapshot) return HookMode::ask;
  const auto& s = *context.snapshot;
  switch (s.mode) {
    case proto::AgentMode::watch: return HookMode::watch;
    case proto::AgentMode::trusted:
      // Trusted holds only while seconds remain and the grant is either unbound or bound to this
      // session. For example, a grant bound to session "a" seen from an empty session falls back
      // to ask.
      if (s.trusted_secs_left && *s.trusted_secs_left > 0 &&
          (!s.trusted_session || *s.trusted_session == context.session))
        return HookMode::trusted;
      return HookMode::ask;
    case proto::AgentMode::ask: return HookMode::ask;
  }
  return HookMode::ask;
}

Value hook_output(std::string_view decision, std::string_view reason) {
  return Value(proto::Object{{"hookSpecificOutput", Value(proto::Object{
                                                        {"hookEventName", Value("PreToolUse")},
                                                        {"permissionDecision", Value(decision)},
                                                        {"permissionDecisionReason", Value(reason)},
                                                    })}});
}

std::optional<Value> shell_decision(HookMode mode, const agents::CommandRisk& risk) {
  // The reason text is looked up once and shared by every branch below.
  const auto reason = risk.reason ? std::optional<std::string_view>(agents::reason_text(*risk.reason)) : std::nullopt;
  switch (mode) {
    case HookMode::watch:
      if (!risk.read_only)
        return hook_output("deny", "Watch mode: the agent may only look, and this command could change something. "
                                   "The person can switch the mode in the Quellmark overlay.");
      // A read-only command that still carries a reason (reading a key, say) is put to the
      // person as ask mode would; the strictest mode must not let it through unasked.
      if (reason) return hook_output("ask", fmt::format("This command {}.", *reason));
      return hook_output("allow", "Watch mode: a read-only command.");
    case HookMode::trusted:
      // A classified reason comes before the outside and opaque checks, so its more specific text
      // is the one shown.
      if (reason) return hook_output("ask", fmt::format("Trusted mode still asks: this command {}.", *reason));
      // As the hub reads them: a program started elsewhere, or code whose effect the text does not
      // show (inline interpreter code, say), is put to the person even in trusted mode.
      if (risk.outside)
        return hook_output("ask", fmt::format("Trusted mode still asks: this command {}.", agents::kOutsideReason));
      if (risk.opaque)
        return hook_output("ask", fmt::format("Trusted mode still asks: this command {}.", agents::kOpaqueScriptReason));
      return hook_output("allow", kTrustedAllow);
    case HookMode::ask:
      if (reason) return hook_output("ask", fmt::format("This command {}.", *reason));
      // Only a read-only command without any reason passes ask mode unasked.
      if (risk.read_only) return hook_output("allow", "A read-only command.");
      return hook_output("ask", "Ask mode: the person says yes first.");
  }
  return std::nullopt;
}

std::optional<Value> hook_decide(const Value& input, const HookContext& context) {
  const std::string* tool = string_member(input, "tool_name");
  // Input without a string tool_name gets no decision.
  if (!tool) return std::nullopt;
  ToolKind kind;
  std::string_view platform_name;
  if (*tool == "Bash") {
    kind = ToolKind::shell;
  } else if (*tool == "Edit" || *tool == "Write" || *tool == "MultiEdit" || *tool == "NotebookEdit") {
    kind = ToolKind::edit;
  } else if (tool->starts_with(kPlatformPrefix)) {
    kind = ToolKind::platform;
    platform_name = std::string_view(*tool).substr(kPlatformPrefix.size());
  } else {
    // Tools other than these three are left alone even while the emergency stop is on.
    return std::nullopt;
  }

  // Either signal is enough to deny: the stop file, or the stop flag in the snapshot.
  if (context.estop_file || (context.snapshot && context.snapshot->estop)) return hook_output("deny", kEmergencyStop);

  const HookMode mode = hook_mode(context);
  switch (kind) {
    case ToolKind::platform: return platform_decision(mode, platform_name, context);
    case ToolKind::edit: return edit_decision(mode, input);
    case ToolKind::shell: {
      std::string_view command;
      if (const Value* args = input.find("tool_input"))
        if (const std::string* c = string_member(*args, "command")) command = *c;
      return shell_decision(mode, agents::classify_command(command));
    }
  }
  return std::nullopt;
}

std::string run_hook_event(std::string_view event, std::string_view input, const config::Paths& paths,
                           const EnvLookup& env) {
  // Only pre-tool-use is judged; every other event goes to the hub and prints nothing.
  if (event != "pre-tool-use") {
    send_pane_event(event, input, paths, env);
    return {};
  }
  auto parsed = proto::json_value_from_bytes(input);
  // Input that is not JSON prints nothing, leaving the call to the host's own flow.
  if (!parsed) return {};
  HookContext context;
  context.snapshot = read_snapshot(paths.app_socket());
  context.session = session_from(env);
  // Only "no such file" means the stop is off; a stop file that cannot be looked at is on.
  context.estop_file = emergency_stop_on(paths.estop_file());
  context.tool_effects = agents::load_tool_effects(env_nonempty(env, "HOME"));
  auto decision = hook_decide(*parsed, context);
  if (!decision) return {};
  std::string line = proto::to_json(*decision);
  // The decision is printed as one newline-terminated line.
  line.push_back('\n');
  return line;
}

}  // namespace qm::desktop
