/*
 * Installs a capturing sink on construction and puts back the sink it replaced on destruction. The
 * sink copies each record's level, target and message into a list under a mutex, and every query
 * works on a locked copy of that list.
 */
#pragma once
// The speech helper's log records while a test holds one of these.

#include <mutex>
#include <string>
#include <vector>

#include "qm-stt/log.hpp"

namespace qm::stt {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    // The lambda keeps this, which is why copying is deleted; once copies are deleted, no move is
    // declared either.
    old_ = set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back({r.level, std::string(r.target), r.message});
    });
  }
  ~LogCapture() { set_log_sink(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> messages(LogLevel level) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  bool has(LogLevel level, std::string_view target, const std::string& message) {
    for (const auto& l : lines()) {
      if (l.level == level && l.message == message && l.target == target) return true;
    }
    return false;
  }

 private:
  LogSink old_;
  std::mutex mu_;
  std::vector<Line> records_;
};

}  // namespace qm::stt
