#pragma once
// The rating of a Claude Code worker's tool call: its tier, a summary for lists and chat lines,
// the evidence the approver reads and the reason that put it on its tier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm-agents/command_line.hpp"  // kOpaqueScriptReason, kOutsideReason
#include "qm-agents/tool_effects.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::agents {

// 1 only looks, 2 changes something, 3 needs the owner's device, 4 is never done.
enum class Tier : std::uint8_t { reads = 1, changes = 2, needs_device = 3, never = 4 };

struct ToolCallRating {
  std::string summary;
  std::string evidence;
  std::optional<std::string> reason;
  Tier tier = Tier::changes;

  bool operator==(const ToolCallRating&) const = default;
};

inline constexpr std::string_view kTooLongReason =
    "is too long to read in full where you answer; ask for it in shorter steps";
inline constexpr std::string_view kRuntimeNameReason = "runs a program whose name is worked out when it runs";

ToolCallRating classify_tool_call(std::string_view name, const qm::proto::Value& input, const ToolEffects* effects);

// Control and invisible formatting characters written as "\u{XXXX}"; tab and newline stay.
std::string escape_control_chars(std::string_view text);

// Whether text is exactly one of the ten risk reasons.
bool is_risk_reason(std::string_view text) noexcept;

}  // namespace qm::agents
