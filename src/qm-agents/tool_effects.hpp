#pragma once
// The effect words of the Kelvane platform's tools: the one reader for the hub's rating and the
// desktop hook, so both programs read mcp/tool-effects.json the same way.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qm-proto/json_value.hpp"

namespace qm::agents {

// A platform tool's bare name to its effect word ("read", "none", ...).
using ToolEffects = std::map<std::string, std::string, std::less<>>;

// KELVANE_TOOLS_DIR when it names a directory, else .local/share/kelvane-platform/tools under
// the home directory when that exists. Empty and non-UTF-8 values count as unset.
std::optional<std::string> tools_dir(const std::optional<std::string>& home);
// The same rule over given values (a captured environment's): `kelvane_tools_dir` first, when it
// names a directory, then the home directory's default place.
std::optional<std::string> tools_dir_from(const std::optional<std::string>& kelvane_tools_dir,
                                          const std::optional<std::string>& home);
// The same with the home directory taken from HOME.
std::optional<std::string> tools_dir();

// The members of the "tools" object whose values are texts; the others are skipped.
ToolEffects tool_effects_map(const qm::proto::Object& tools);

// A file's bytes: an object whose "tools" member is an object; anything else gives no map.
std::optional<ToolEffects> parse_tool_effects(std::string_view bytes);

// mcp/tool-effects.json in the tools directory; none when anything is missing or wrong.
std::optional<ToolEffects> load_tool_effects(const std::optional<std::string>& home);

}  // namespace qm::agents
