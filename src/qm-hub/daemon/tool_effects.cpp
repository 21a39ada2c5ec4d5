/*
 * Looks for a tools directory, first KELVANE_TOOLS_DIR and then a fixed path under the home
 * directory, and reads mcp/tool-effects.json there. It parses the file as a JSON object of tool
 * names to effect texts. A missing directory, a missing file, non-JSON content or a non-text
 * member all give no map rather than an error.
 */
#include "qm-hub/daemon/tool_effects.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "qm-base/files.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub {

namespace {

constexpr std::size_t kToolEffectsLimit = 4 * 1024 * 1024;

bool is_directory(const std::string& path) {
  struct stat st {};
  // An empty path is refused before stat is ever called.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> find_tools_dir(const std::optional<std::string>& home) {
  // When the variable is set but names no directory, the search falls through to the home path.
  if (const char* env = std::getenv("KELVANE_TOOLS_DIR"); env && is_directory(env)) return std::string(env);
  if (home && !home->empty()) {
    std::string dir = qm::base::join_path(*home, ".local/share/kelvane-platform/tools");
    if (is_directory(dir)) return dir;
  }
  return std::nullopt;
}

std::optional<qm::agents::ToolEffects> parse_tool_effects(std::string_view bytes) {
  // Repeated names are merged by the reader, the later value kept.
  auto value = qm::proto::json_value_from_bytes(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  qm::agents::ToolEffects effects;
  for (const auto& [name, effect] : value->as_object()) {
    // One member that is not a text rejects the whole file, not just that entry.
    if (!effect.is_string()) return std::nullopt;
    effects.insert_or_assign(name, effect.as_string());
  }
  return effects;
}

std::optional<qm::agents::ToolEffects> load_tool_effects(const std::optional<std::string>& home) {
  auto dir = find_tools_dir(home);
  if (!dir) return std::nullopt;
  auto file = qm::base::read_regular_file(qm::base::join_path(*dir, "mcp/tool-effects.json"), kToolEffectsLimit,
                                          /*no_follow=*/false);
  if (!file) return std::nullopt;
  return parse_tool_effects(file->bytes);
}

}  // namespace qm::hub
