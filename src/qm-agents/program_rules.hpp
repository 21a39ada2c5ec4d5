#pragma once
// What well-known programs do with their arguments: the reason one invocation deserves.

#include <optional>
#include <string_view>

#include "qm-agents/risk_reason.hpp"
#include "qm-agents/words.hpp"

namespace qm::agents {

// argv: the stage's words as written; stripped: the same words after the wrapper programs.
std::optional<RiskReason> classify_tool_args(WordSpan argv, WordSpan stripped);

// The reason an inline script's text shows, by substrings of its lower-cased text.
std::optional<RiskReason> scan_script_text(std::string_view text);

// Whether writing to this target is dangerous: a start-up or credential file, a disk device, or
// any absolute, home or variable-built path outside the temporary directories.
bool is_device_write_target(std::string_view path) noexcept;

}  // namespace qm::agents
