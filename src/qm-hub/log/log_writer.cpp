/*
 * Writes the hub's log records to up to three places: an optional copy on standard error, a
 * private append-only file, and the systemd journal's datagram socket in its native field format.
 * The file is renamed to a single `.log.1` once it grows past kLogRotateBytes. HubLogger is built
 * from options and keeps any file or directory problem in problem_ rather than failing. File
 * writes and rotation are serialised under file_mu_. init_logging picks the level and installs the
 * first logger into a process-wide atomic pointer, which hub_log and hub_log_enabled read; until
 * then those calls do nothing.
 */
#include "qm-hub/log/log_writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/files.hpp"
#include "qm-base/log_text.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"

namespace qm::hub {

namespace {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// Maps to syslog severities: error 3, warning 4, informational 6, and debug 7, which trace shares.
int journal_priority(HubLogLevel level) {
  switch (level) {
    case HubLogLevel::error: return 3;
    case HubLogLevel::warn: return 4;
    case HubLogLevel::info: return 6;
    default: return 7;
  }
}

// Opens the log file for appending as a private file of ours: no link followed, a regular file
// owned by this user, no one else let in.
[[nodiscard]] qm::base::Result<base::UniqueFd> open_log_file(const std::string& path) {
  // The 0600 mode only applies when the file is created, so an existing file is checked through
  // fstat below.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return qm::base::unexpected(fmt::format("cannot open {}: {}", path, base::errno_text(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return qm::base::unexpected(fmt::format("cannot use {}: {}", path, base::errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return qm::base::unexpected(fmt::format("refusing {}: it is not a regular file", path));
  if (st.st_uid != ::getuid())
    return qm::base::unexpected(fmt::format("refusing {}: it belongs to uid {}", path, st.st_uid));
  // An older file that others could read may hold what the hub logged: closed to them from now on.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return qm::base::unexpected(fmt::format("cannot make {} private: {}", path, base::errno_text(errno)));
  return fd;
}

std::uint64_t size_of(int fd) {
  struct stat st{};
  // A failed fstat counts as an empty file, so rotation counting starts from 0.
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

base::UniqueFd connect_journal(const std::string& path) {
  // Every failure path returns an empty descriptor, and log() then skips the journal.
  if (path.empty()) return {};
  base::UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, because the zeroed address has to keep a terminating
  // NUL.
  if (path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return s;
}

std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace

std::optional<HubLogLevel> parse_log_level(std::string_view text) {
  // Trimmed and lowercased first, so " Warning " parses as warn; unknown text gives nullopt.
  std::string t = base::ascii_lower(base::trim_white_space(text));
  if (t == "off") return HubLogLevel::off;
  if (t == "error") return HubLogLevel::error;
  if (t == "warn" || t == "warning") return HubLogLevel::warn;
  if (t == "info") return HubLogLevel::info;
  if (t == "debug") return HubLogLevel::debug;
  if (t == "trace") return HubLogLevel::trace;
  return std::nullopt;
}

std::string_view log_level_name(HubLogLevel level) {
  switch (level) {
    case HubLogLevel::off: return "OFF";
    case HubLogLevel::error: return "ERROR";
    case HubLogLevel::warn: return "WARN";
    case HubLogLevel::info: return "INFO";
    case HubLogLevel::debug: return "DEBUG";
    case HubLogLevel::trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "TRACE";
}

std::string format_log_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Times before the epoch are clamped to it. For example, 1500 ms formats as
  // 1970-01-01T00:00:01.500Z.
  if (ms < 0) ms = 0;
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string format_log_timestamp() { return format_log_timestamp(std::chrono::system_clock::now()); }

std::string journal_send(std::string_view identifier, HubLogLevel level, std::string_view target,
                         std::string_view message) {
  // Identifier and target become single-line KEY=value fields. MESSAGE uses the binary form
  // instead: its name, a newline, a 64-bit little-endian length, then the raw bytes, so the
  // message may contain newlines.
  std::string out = fmt::format("PRIORITY={}\nSYSLOG_IDENTIFIER={}\nCODE_TARGET={}\nMESSAGE\n", journal_priority(level),
                                single_line(identifier), single_line(target));
  auto n = static_cast<std::uint64_t>(message.size());
  // Least significant byte first; a 5-byte message gives 05 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(message);
  out.push_back('\n');
  return out;
}

// Replaces the file name's last extension with ".log.1": "/d/hub.txt" gives "/d/hub.log.1". A name
// with no dot, or whose only dot leads it, just gains the suffix: ".hub" gives ".hub.log.1".
std::string rotated_log_path(const std::string& path) {
  std::string name = base::file_name_of(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return path + ".log.1";
  return path.substr(0, path.size() - (name.size() - dot)) + ".log.1";
}

HubLogger::HubLogger(HubLoggerOptions options)
    : options_(std::move(options)), started_(std::chrono::steady_clock::now()) {
  if (!options_.file_path.empty()) {
    const std::string& path = options_.file_path;
    // The log tells what the hub did and for whom: its directory is ours alone.
    if (auto dir = base::ensure_private_dir(base::parent_of(path)); !dir) {
      problem_ = dir.error();
    } else {
      struct stat st{};
      // lstat reports a symbolic link as a link, not a regular file, so only a real oversized file
      // is renamed aside before opening.
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes)
        (void)::rename(path.c_str(), rotated_log_path(path).c_str());
      if (auto fd = open_log_file(path)) {
        file_ = std::move(*fd);
        file_path_ = path;
        // Counting starts from the existing size, so an appended file reaches the rotation limit
        // at the right point.
        bytes_written_ = size_of(file_.get());
      } else {
        problem_ = fd.error();
      }
    }
  }
  journal_ = connect_journal(options_.journal_socket);
}

bool HubLogger::has_file() const {
  std::lock_guard lock(file_mu_);
  return static_cast<bool>(file_);
}

bool HubLogger::enabled(HubLogLevel level, std::string_view target) const {
  if (level == HubLogLevel::off || level > options_.max_level) return false;
  // Errors and warnings pass for any target. Info and below pass only for targets starting with
  // "qm" or equal to "mark", unless QM_LOG_ALL is set.
  if (level <= HubLogLevel::warn) return true;
  return target.starts_with("qm") || target == "mark" || env_present("QM_LOG_ALL");
}

void HubLogger::log(HubLogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  // Time since the logger was built; 61234 ms prints as "+61.234s".
  auto ms = since.count() < 0 ? 0 : since.count();
  // Messages carry outside text (names, errors of peers): escaped so that none can end this
  // record early and start a forged one.
  std::string line = fmt::format("{} +{}.{:03}s {:<5} {}: {}\n", format_log_timestamp(), ms / 1000, ms % 1000,
                                 log_level_name(level), base::escape_log_text(single_line(target)),
                                 base::escape_log_text(message));
  // The copy on standard error is a convenience; the file and the journal are the record.
  if (options_.copy_to_stderr) (void)base::write_all(options_.stderr_fd, line);
  write_file_line(line);
  if (journal_) {
    std::string datagram = journal_send(options_.identifier, level, target, message);
    // A journal that does not keep up loses the record rather than holding the hub.
    (void)::send(journal_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void HubLogger::write_file_line(std::string_view line) {
  std::lock_guard lock(file_mu_);
  if (!file_) return;
  // A failed write is not counted toward the rotation size.
  if (!base::write_all(file_.get(), line)) return;
  bytes_written_ += line.size();
  std::uint32_t before = write_counter_++;
  // Rotation is checked only on every 256th write (counter values 255, 511, …) and only once past
  // kLogRotateBytes.
  if (before % 256 != 255 || bytes_written_ <= kLogRotateBytes) return;
  (void)::rename(file_path_.c_str(), rotated_log_path(file_path_).c_str());
  if (auto fd = open_log_file(file_path_)) {
    file_ = std::move(*fd);
    bytes_written_ = 0;
  }
}

// Only takes and drops the file lock, so it returns once any write in progress has finished.
void HubLogger::flush() { std::lock_guard lock(file_mu_); }

HubLogLevel choose_log_level(std::string_view settings_level) {
  // A parseable QM_LOG wins; unparseable text falls through to the settings, then to info.
  if (const char* env = std::getenv("QM_LOG"))
    if (auto level = parse_log_level(env)) return *level;
  if (auto level = parse_log_level(settings_level)) return *level;
  return HubLogLevel::info;
}

namespace {
std::atomic<HubLogger*> g_logger{nullptr};
}

HubLogLevel init_logging(std::string_view identifier, const std::string& file_path, std::string_view settings_level,
                         bool copy_to_stderr) {
  HubLogLevel level = choose_log_level(settings_level);
  HubLoggerOptions options;
  options.identifier = std::string(identifier);
  options.file_path = file_path;
  options.copy_to_stderr = copy_to_stderr;
  options.max_level = level;
  if (env_present("QM_NO_JOURNAL")) options.journal_socket.clear();
  auto logger = std::make_unique<HubLogger>(std::move(options));
  HubLogger* expected = nullptr;
  // Lives to the end of the process, as every thread may hold on to it.
  if (g_logger.compare_exchange_strong(expected, logger.get())) {
    HubLogger* installed = logger.release();
    // A file problem found while building the logger is reported once it is installed, so it
    // reaches stderr and the journal.
    if (!installed->problem().empty()) installed->log(HubLogLevel::warn, "qm_hub", "log file: " + installed->problem());
  }
  return level;
}

HubLogger* installed_logger() noexcept { return g_logger.load(); }

bool hub_log_enabled(HubLogLevel level, std::string_view target) {
  HubLogger* logger = g_logger.load();
  return logger != nullptr && logger->enabled(level, target);
}

void hub_log(HubLogLevel level, std::string_view target, std::string_view message) {
  if (HubLogger* logger = g_logger.load()) logger->log(level, target, message);
}

}  // namespace qm::hub
