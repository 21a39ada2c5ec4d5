#pragma once
// The effect words of the Kelvane platform's tools, read once at start.

#include <optional>
#include <string>
#include <string_view>

#include "qm-agents/hub/tool_call.hpp"

namespace qm::hub {

// KELVANE_TOOLS_DIR when it names a directory, else .local/share/kelvane-platform/tools under
// the home directory when that exists.
std::optional<std::string> find_tools_dir(const std::optional<std::string>& home);

// One JSON object whose members are all texts; anything else gives no map.
std::optional<qm::agents::ToolEffects> parse_tool_effects(std::string_view bytes);

// mcp/tool-effects.json in the tools directory; none when anything is missing or wrong.
std::optional<qm::agents::ToolEffects> load_tool_effects(const std::optional<std::string>& home);

}  // namespace qm::hub
