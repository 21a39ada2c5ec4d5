#pragma once
// settings.toml as a file: loading with the version check and the migration of unversioned files,
// clamping out-of-range values with one warning each, and the atomic save.

#include <cstdint>
#include "qm-base/expected.hpp"
#include <string>
#include <vector>

#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"

namespace qm::config {

// One corrected setting: "{key} {found} is out of range; using {used}".
using SettingsWarning = std::string;

// Why the settings cannot be loaded. `path` is the file's path as display text.
struct SettingsError {
  enum class Kind : std::uint8_t {
    read,     // "cannot read {path}: {message}"
    toml,     // "{path} is not valid TOML: {message}"
    too_new,  // "{path} has version {version}, newer than this build understands (1); not touching it"
    invalid,  // "{path}: {message}"
  };
  Kind kind;
  std::string path;
  std::string message;
  std::int64_t version = 0;

  std::string text() const;
};

struct LoadedSettings {
  Settings settings;
  std::vector<SettingsWarning> warnings;  // in the order of the checks
};

// Whether loading may write: the owner of the file saves a migrated one (with its backup); a
// command that only looks migrates in memory and leaves the file and its directory as they are.
enum class SettingsLoad { migrate_file, read_only };

// Loads <config>/quellmark/settings.toml.
[[nodiscard]] qm::base::expected<LoadedSettings, SettingsError> load_settings_file(
    const Paths& paths, SettingsLoad mode = SettingsLoad::migrate_file);

// Reads the file (missing: defaults, nothing written), refuses a version above 1, migrates an
// unversioned one (shortcut texts made canonical; unless read-only, a backup settings.toml.v0.bak
// of the original bytes and the migrated settings saved in its place), reads the sections and
// validates.
[[nodiscard]] qm::base::expected<LoadedSettings, SettingsError> load_settings(
    const std::string& path, SettingsLoad mode = SettingsLoad::migrate_file);

// Corrects every value that its type allows but the application does not; one warning per key.
std::vector<SettingsWarning> validate_settings(Settings& settings);

// Appends the warning made of the three texts when `changed` is set.
void push_range_warning(std::vector<SettingsWarning>& warnings, std::string_view key, std::string_view found,
                        std::string_view used, bool changed);

// Writes the settings atomically: a temporary file in the same directory (mode 0600, or the mode of
// the existing file), flushed to disk, renamed over `path`.
[[nodiscard]] qm::base::OsResult<void> save_settings(const Settings& settings, const std::string& path);

}  // namespace qm::config
