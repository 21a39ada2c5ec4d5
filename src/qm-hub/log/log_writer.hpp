#pragma once
// The hub's logger: one text line per record to a size-rotated file and, as asked, to standard
// error, and each record to the systemd journal over its native datagram protocol.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qm-base/fd.hpp"

namespace qm::hub {

// Most to least severe; a record passes when its level is at most the chosen one.
enum class HubLogLevel : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The file is moved aside above this size, at start and then every 256th line.
inline constexpr std::uint64_t kLogRotateBytes = 2097152;
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// "warn", " Warning ", "ERROR", ...; none for anything else, the empty text included.
std::optional<HubLogLevel> parse_log_level(std::string_view text);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for off).
std::string_view log_level_name(HubLogLevel level);

// UTC as 2026-03-01T09:15:02.117Z; a time before 1970 reads as the epoch.
std::string format_log_timestamp();
std::string format_log_timestamp(std::chrono::system_clock::time_point when);

// One native journal datagram: PRIORITY, SYSLOG_IDENTIFIER and CODE_TARGET as plain fields, the
// message length-prefixed so that it may hold line feeds.
std::string journal_send(std::string_view identifier, HubLogLevel level, std::string_view target,
                         std::string_view message);

// Where a logger writes. Empty file path: no file; empty journal path: no journal.
struct HubLoggerOptions {
  std::string identifier = "qm-hub";
  std::string file_path;
  bool copy_to_stderr = false;
  std::string journal_socket = std::string(kJournalSocket);
  HubLogLevel max_level = HubLogLevel::trace;
  int stderr_fd = 2;
};

class HubLogger {
 public:
  // Opens what can be opened; an output that cannot be made is left out without a word, since
  // there is nowhere yet to say it. `problem()` tells what it was.
  explicit HubLogger(HubLoggerOptions options);
  HubLogger(const HubLogger&) = delete;
  HubLogger& operator=(const HubLogger&) = delete;

  bool enabled(HubLogLevel level, std::string_view target) const;
  void log(HubLogLevel level, std::string_view target, std::string_view message);
  void flush();

  HubLogLevel max_level() const noexcept { return options_.max_level; }
  bool has_file() const;
  bool has_journal() const noexcept { return static_cast<bool>(journal_); }
  // Why the log file could not be used, when it could not.
  const std::string& problem() const noexcept { return problem_; }

 private:
  void write_file_line(std::string_view line);

  const HubLoggerOptions options_;
  const std::chrono::steady_clock::time_point started_;
  std::string problem_;

  mutable std::mutex file_mu_;
  std::string file_path_;  // empty: no file
  base::UniqueFd file_;
  std::uint64_t bytes_written_ = 0;
  std::uint32_t write_counter_ = 0;

  base::UniqueFd journal_;
};

// The path the file is moved to: its extension replaced by "log.1" (qm-hub.log -> qm-hub.log.1).
std::string rotated_log_path(const std::string& path);

// The level `init_logging` picks: QM_LOG when it reads, else the settings' text when it reads,
// else info.
HubLogLevel choose_log_level(std::string_view settings_level);

// Installs the process's logger once (later calls leave the first in place) and returns the
// level chosen. QM_NO_JOURNAL, when present, keeps the journal out.
HubLogLevel init_logging(std::string_view identifier, const std::string& file_path, std::string_view settings_level,
                         bool copy_to_stderr);

// The facade every part of the hub logs through; nothing happens before `init_logging` or
// above the installed level.
void hub_log(HubLogLevel level, std::string_view target, std::string_view message);
bool hub_log_enabled(HubLogLevel level, std::string_view target);
HubLogger* installed_logger() noexcept;

}  // namespace qm::hub
