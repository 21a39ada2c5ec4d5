#include "qm-config/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "qm-config/settings_io.hpp"
#include "qm-config/text.hpp"
#include "qm-config/toml_value.hpp"
#include "qm-config/trigger.hpp"

namespace qm::config {

std::string SettingsError::text() const {
  switch (kind) {
    case Kind::Read: return fmt::format("cannot read {}: {}", path, message);
    case Kind::Toml: return fmt::format("{} is not valid TOML: {}", path, message);
    case Kind::TooNew:
      return fmt::format("{} has version {}, newer than this build understands ({}); not touching it", path, version,
                         kSettingsVersion);
    case Kind::Invalid: return fmt::format("{}: {}", path, message);
  }
  return message;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The path as display text: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::string& path) {
  if (valid_utf8(path)) return path;
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto c = static_cast<unsigned char>(path[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len != 0 && i + len <= path.size() && valid_utf8(std::string_view(path).substr(i, len))) {
      out.append(path, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct FileBytes {
  std::string bytes;
  mode_t mode = 0644;
};

// The whole file; nothing when it does not exist; an errno otherwise.
std::expected<std::optional<FileBytes>, int> read_whole(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  FileBytes out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0) out.mode = st.st_mode & 07777;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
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
  Fd f{::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) return;
  ::fchmod(f.fd, original.mode);
  std::size_t off = 0;
  while (off < original.bytes.size()) {
    ssize_t n = ::write(f.fd, original.bytes.data() + off, original.bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A torn backup would block every later one; better none.
      ::unlink(backup.c_str());
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

// The old, unversioned format to version 1, on the parsed table: shortcut texts made canonical
// where they parse as triggers, and `version` = 1.
void migrate_v0(TomlValue& root) {
  if (TomlValue* shortcuts = root.find("shortcuts"); shortcuts && shortcuts->is_table()) {
    for (auto& e : shortcuts->entries()) {
      if (e.value.kind() != TomlValue::Kind::String) continue;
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

std::expected<LoadedSettings, SettingsError> load_settings_file(const Paths& paths) {
  return load_settings(paths.settings_file());
}

std::expected<LoadedSettings, SettingsError> load_settings(const std::string& path) {
  using Kind = SettingsError::Kind;
  const std::string shown = display_path(path);
  auto fail = [&](Kind kind, std::string message, std::int64_t version = 0) {
    return std::unexpected(SettingsError{kind, shown, std::move(message), version});
  };

  auto read = read_whole(path);
  if (!read) return fail(Kind::Read, std::strerror(read.error()));
  if (!*read) return LoadedSettings{};
  const FileBytes& file = **read;
  if (!valid_utf8(file.bytes)) return fail(Kind::Read, "stream did not contain valid UTF-8");

  auto doc = parse_toml(file.bytes);
  if (!doc) return fail(Kind::Toml, doc.error());
  TomlValue& root = *doc;

  bool migrate = false;
  if (const TomlValue* version = root.find("version"); !version) {
    migrate = true;
  } else if (version->kind() == TomlValue::Kind::Integer) {
    std::int64_t v = version->as_integer();
    if (v > static_cast<std::int64_t>(kSettingsVersion)) return fail(Kind::TooNew, "", v);
    migrate = v < static_cast<std::int64_t>(kSettingsVersion);
  } else {
    return fail(Kind::Invalid, fmt::format("`version` must be an integer, got {}", version->kind_name()));
  }
  if (migrate) migrate_v0(root);

  auto settings = deserialize_settings(root);
  if (!settings) return fail(Kind::Invalid, settings.error().message);

  LoadedSettings loaded{std::move(*settings), {}};
  loaded.warnings = validate_settings(loaded.settings);

  if (migrate) {
    write_backup(path, file);
    if (auto saved = save_settings(loaded.settings, path); !saved) return fail(Kind::Read, saved.error().text);
  }
  return loaded;
}

std::expected<void, IoError> save_settings(const Settings& settings, const std::string& path) {
  auto text = serialize_settings(settings);
  if (!text) return std::unexpected(IoError{EINVAL, text.error()});

  auto last = path.find_last_not_of('/');
  if (last == std::string::npos) return std::unexpected(IoError{EINVAL, "no parent directory"});
  auto slash = path.rfind('/', last);
  std::string dir = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
  if (!dir.empty()) {
    if (auto made = create_dirs(dir, 0777); !made) return std::unexpected(IoError::from_errno(made.error()));
  }
  std::string tmp = dir.empty() ? ".settings.toml.tmp" : join_path(dir, ".settings.toml.tmp");

  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (::fchmod(f.fd, mode) != 0) return std::unexpected(IoError::from_errno(errno));

  std::size_t off = 0;
  while (off < text->size()) {
    ssize_t n = ::write(f.fd, text->data() + off, text->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(IoError{EIO, "failed to write whole buffer"});
    off += static_cast<std::size_t>(n);
  }
  while (::fsync(f.fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  ::close(f.fd);
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace qm::config
