#include "qm-config/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/utf8.hpp"
#include "qm-config/private_file.hpp"
#include "qm-config/settings_io.hpp"
#include "qm-config/toml_value.hpp"
#include "qm-config/trigger.hpp"

namespace qm::config {

std::string SettingsError::text() const {
  switch (kind) {
    case Kind::read: return fmt::format("cannot read {}: {}", path, message);
    case Kind::toml: return fmt::format("{} is not valid TOML: {}", path, message);
    case Kind::too_new:
      return fmt::format("{} has version {}, newer than this build understands ({}); not touching it", path, version,
                         kSettingsVersion);
    case Kind::invalid: return fmt::format("{}: {}", path, message);
  }
  return message;
}

namespace {

using base::UniqueFd;
using qm::base::unexpected;

// settings.toml is small; a larger file is refused rather than read into memory.
constexpr std::size_t kSettingsFileLimit = 16u << 20;

// The path as display text: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::string& path) { return base::to_valid_utf8(path); }

// The settings directory, opened once and checked on that descriptor: a directory that another
// user may write (or owns, unless that is root) could hand us a file of theirs or take ours.
[[nodiscard]] qm::base::OsResult<UniqueFd> open_settings_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::from_errno(errno));
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    return unexpected(IoError{
        EPERM, fmt::format("refusing the settings directory {}: it belongs to uid {}", display_path(dir), st.st_uid)});
  if (st.st_mode & 022)
    return unexpected(IoError{EPERM, fmt::format("refusing the settings directory {}: other users may write there "
                                                 "(mode {:04o})",
                                                 display_path(dir), static_cast<unsigned>(st.st_mode & 07777))});
  return fd;
}

struct FileBytes {
  std::string bytes;
  mode_t mode = 0644;
};

// The whole file; nothing when it (or its directory) does not exist. Opened without blocking (a
// FIFO there would stop every program at start) and only as a regular file of this user.
[[nodiscard]] qm::base::OsResult<std::optional<FileBytes>> read_whole(const std::string& path) {
  std::string name = base::file_name_of(path);
  if (name.empty()) return unexpected(IoError{EISDIR, base::errno_text(EISDIR)});
  auto dir = open_settings_dir(base::parent_of(path));
  if (!dir) {
    if (dir.error().not_found()) return std::nullopt;
    return unexpected(std::move(dir).error());
  }
  auto file = base::read_regular_file_at(dir->get(), name, kSettingsFileLimit, /*no_follow=*/false);
  if (!file) {
    if (file.error().not_found()) return std::nullopt;
    return unexpected(std::move(file).error());
  }
  if (file->owner != ::getuid())
    return unexpected(IoError{EPERM, fmt::format("the file belongs to uid {}", file->owner)});
  return FileBytes{std::move(file->bytes), file->mode};
}

// "settings.toml" -> "settings.toml.v0.bak": the file name's extension replaced.
std::string backup_path(const std::string& path) {
  auto slash = path.rfind('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  std::string stem = (dot != std::string::npos && dot > name_start) ? path.substr(0, dot) : path;
  return stem + ".toml.v0.bak";
}

// A copy of the original bytes beside the file, made once: an existing backup is never replaced
// (O_EXCL also keeps a planted link at that name from redirecting the copy). Failures are ignored.
void write_backup(const std::string& path, const FileBytes& original) {
  std::string backup = backup_path(path);
  struct stat st {};
  if (::stat(backup.c_str(), &st) == 0) return;
  UniqueFd f(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return;
  ::fchmod(f.get(), original.mode);
  // A torn backup would block every later one; better none.
  if (!base::write_all(f.get(), original.bytes) || !f.close()) ::unlink(backup.c_str());
}

// The old, unversioned format to version 1, on the parsed table: shortcut texts made canonical
// where they parse as triggers, and `version` = 1.
void migrate_v0(TomlValue& root) {
  if (TomlValue* shortcuts = root.find("shortcuts"); shortcuts && shortcuts->is_table()) {
    for (auto& e : shortcuts->entries()) {
      if (e.value.kind() != TomlValue::Kind::string) continue;
      if (auto t = parse_trigger(e.value.text())) e.value = TomlValue::string(trigger_to_string(*t));
    }
  }
  if (TomlValue* version = root.find("version")) {
    *version = TomlValue::integer(kSettingsVersion);
    return;
  }
  // Keep the parsed table's ascending key order.
  auto& entries = root.entries();
  auto pos = std::find_if(entries.begin(), entries.end(), [](const TomlEntry& e) { return e.key > "version"; });
  entries.insert(pos, TomlEntry{"version", TomlValue::integer(kSettingsVersion)});
}

}  // namespace

[[nodiscard]] qm::base::expected<LoadedSettings, SettingsError> load_settings_file(const Paths& paths,
                                                                                   SettingsLoad mode) {
  return load_settings(paths.settings_file(), mode);
}

[[nodiscard]] qm::base::expected<LoadedSettings, SettingsError> load_settings(const std::string& path,
                                                                              SettingsLoad mode) {
  using Kind = SettingsError::Kind;
  const std::string shown = display_path(path);
  auto fail = [&](Kind kind, std::string message, std::int64_t version = 0) {
    return qm::base::unexpected(SettingsError{kind, shown, std::move(message), version});
  };

  auto read = read_whole(path);
  if (!read) return fail(Kind::read, read.error().text);
  if (!*read) return LoadedSettings{};
  const FileBytes& file = **read;
  if (!base::valid_utf8(file.bytes)) return fail(Kind::read, "stream did not contain valid UTF-8");

  auto doc = parse_toml(file.bytes);
  if (!doc) return fail(Kind::toml, doc.error());
  TomlValue& root = *doc;

  bool migrate = false;
  if (const TomlValue* version = root.find("version"); !version) {
    migrate = true;
  } else if (version->kind() == TomlValue::Kind::integer) {
    std::int64_t v = version->as_integer();
    if (v > static_cast<std::int64_t>(kSettingsVersion)) return fail(Kind::too_new, "", v);
    migrate = v < static_cast<std::int64_t>(kSettingsVersion);
  } else {
    return fail(Kind::invalid, fmt::format("`version` must be an integer, got {}", version->kind_name()));
  }
  if (migrate) migrate_v0(root);

  auto settings = deserialize_settings(root);
  if (!settings) return fail(Kind::invalid, settings.error().message);

  LoadedSettings loaded{std::move(*settings), {}};
  loaded.warnings = validate_settings(loaded.settings);

  if (migrate && mode == SettingsLoad::migrate_file) {
    write_backup(path, file);
    if (auto saved = save_settings(loaded.settings, path); !saved) return fail(Kind::read, saved.error().text);
  }
  return loaded;
}

qm::base::OsResult<void> save_settings(const Settings& settings, const std::string& path) {
  auto text = serialize_settings(settings);
  if (!text) return unexpected(IoError{EINVAL, text.error()});
  std::string name = base::file_name_of(path);
  if (name.empty()) return unexpected(IoError{EINVAL, "no parent directory"});
  std::string dir_path = base::parent_of(path);
  if (auto made = base::create_dirs(dir_path, 0777); !made) return unexpected(std::move(made).error());
  auto dir = open_settings_dir(dir_path);
  if (!dir) return unexpected(std::move(dir).error());
  // The fixed temporary name of earlier versions: a leftover (or a link planted there) goes.
  ::unlinkat(dir->get(), ".settings.toml.tmp", 0);
  struct stat st {};
  mode_t mode = ::fstatat(dir->get(), name.c_str(), &st, 0) == 0 ? (st.st_mode & 07777) : 0600;
  return base::replace_file_at(dir->get(), name, *text, mode);
}

}  // namespace qm::config
