#pragma once
// What the owner sees of a tool call Claude Code makes, and whether the call brought content
// from outside the machine or from other people into the turn. Both read the tool's name and
// input only.

#include <string>
#include <string_view>

#include "qm-proto/json_value.hpp"

namespace qm::hub {

// One line of at most 240 characters.
std::string summarize_tool_use(std::string_view name, const qm::proto::Value& input);

// Whether the call brings outside content into the turn.
bool tool_use_taints(std::string_view name, const qm::proto::Value& input);

}  // namespace qm::hub
