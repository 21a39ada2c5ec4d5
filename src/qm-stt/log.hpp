#pragma once
// The speech helper's log records: one routine builds a record (target, module, source
// location, level, message) and hands it to the installed sink. Until the command line
// installs its own, records of level info and above go to standard error as "qm-stt: {message}".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/source_location.hpp"

namespace qm::stt {

enum class LogLevel : std::uint8_t { error, warn, info, debug, trace };

struct LogRecord {
  std::string_view target;  // such as "qm_stt::engine"
  std::string_view module;
  std::string_view file;
  std::uint32_t line = 0;
  LogLevel level = LogLevel::info;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the sink for the whole process; an empty sink restores the default. Gives the old one.
LogSink set_log_sink(LogSink sink);

// Builds one record and hands it to the sink (outside any lock of this facility).
void log_record(std::string_view target, std::string_view module, LogLevel level, std::string message,
                base::source_location where = base::source_location::current());

// A source file's place in the log: its target and module, given once; `log_at(level, text)`.
struct LogSite {
  std::string_view target;
  std::string_view module;
  void operator()(LogLevel level, std::string message,
                  base::source_location where = base::source_location::current()) const {
    log_record(target, module, level, std::move(message), where);
  }
};

// The texts with `separator` between them.
std::string joined(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace qm::stt
