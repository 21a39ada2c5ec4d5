#pragma once
// Claude Code's hooks: pre-tool-use judges a shell command, a file edit or a Kelvane platform
// tool against the autonomy mode and the emergency stop; notification and stop pass the event
// to the hub. Every failure degrades to a weaker input, never to an error.

#include <optional>
#include <string>
#include <string_view>

#include "qm-agents/command_line.hpp"
#include "qm-agents/tool_effects.hpp"
#include "qm-config/paths.hpp"
#include "qm-desktop/system.hpp"
#include "qm-proto/agent_snapshot.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::desktop {

inline constexpr std::size_t kHookInputLimit = 4 * 1024 * 1024;

struct HookContext {
  std::optional<proto::AgentSnapshot> snapshot;
  std::string session;  // QM_SESSION_ID, or empty
  std::optional<agents::ToolEffects> tool_effects;
  bool estop_file = false;
};

// How the hook behaves: watch, trusted for this session, or ask (everything else).
enum class HookMode { watch, ask, trusted };
HookMode hook_mode(const HookContext& context);

// The decision for a shell command of this risk in this mode; none leaves it to Claude Code.
std::optional<proto::Value> shell_decision(HookMode mode, const agents::CommandRisk& risk);

// The decision for one hook input; none means print nothing.
std::optional<proto::Value> hook_decide(const proto::Value& input, const HookContext& context);

// {"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":…,"permissionDecisionReason":…}}
proto::Value hook_output(std::string_view decision, std::string_view reason);

// What the hook prints for the event and its standard input: the decision line for
// pre-tool-use, nothing otherwise (notification and stop are sent to the hub's admin socket).
std::string run_hook_event(std::string_view event, std::string_view input, const config::Paths& paths,
                           const EnvLookup& env);

}  // namespace qm::desktop
