/*
 * Finds the platform's tools directory, trying an environment variable first and then a default
 * under the home. It reads mcp/tool-effects.json there under a size cap and turns the file's
 * "tools" object into a map from name to effect word. Each step returns nullopt when its input is
 * missing or malformed, and that result passes straight up, so load_tool_effects gives no map
 * rather than a partial one.
 */
#include "qm-agents/tool_effects.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "qm-base/files.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::agents {

namespace {

// The file size cap in bytes, 4 MiB, handed to read_regular_file.
constexpr std::size_t kToolEffectsLimit = 4 * 1024 * 1024;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and invalid UTF-8 values all read as absent, so tools_dir_from treats them as not
  // given.
  if (!value || !*value || !qm::base::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> tools_dir(const std::optional<std::string>& home) {
  return tools_dir_from(env_text("KELVANE_TOOLS_DIR"), home);
}

std::optional<std::string> tools_dir_from(const std::optional<std::string>& kelvane_tools_dir,
                                          const std::optional<std::string>& home) {
  // A variable that names no directory is passed over in favour of the home default; the search
  // does not stop there.
  if (kelvane_tools_dir && is_directory(*kelvane_tools_dir)) return kelvane_tools_dir;
  if (home && !home->empty() && is_directory(*home)) {
    std::string dir = qm::base::join_path(*home, ".local/share/kelvane-platform/tools");
    if (is_directory(dir)) return dir;
  }
  return std::nullopt;
}

std::optional<std::string> tools_dir() { return tools_dir(env_text("HOME")); }

ToolEffects tool_effects_map(const qm::proto::Object& tools) {
  // Repeated names are merged by the reader, the later value kept.
  ToolEffects effects;
  for (const auto& [name, effect] : tools)
    if (effect.is_string()) effects.insert_or_assign(name, effect.as_string());
  return effects;
}

std::optional<ToolEffects> parse_tool_effects(std::string_view bytes) {
  auto value = qm::proto::json_value_from_bytes(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* tools = value->as_object().find("tools");
  if (!tools || !tools->is_object()) return std::nullopt;
  return tool_effects_map(tools->as_object());
}

std::optional<ToolEffects> load_tool_effects(const std::optional<std::string>& home) {
  auto dir = tools_dir(home);
  if (!dir) return std::nullopt;
  // With no_follow false, a symbolic link to the file is read as well.
  auto file = qm::base::read_regular_file(qm::base::join_path(*dir, "mcp/tool-effects.json"), kToolEffectsLimit,
                                          /*no_follow=*/false);
  if (!file) return std::nullopt;
  return parse_tool_effects(file->bytes);
}

}  // namespace qm::agents
