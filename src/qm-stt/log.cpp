/*
 * Sends log records to one process-wide sink kept in a slot that is never freed. set_log_sink
 * swaps the sink under the slot's mutex. log_record copies it out under that mutex and calls it
 * unlocked, so a sink may log again without deadlock. With no sink installed, error, warn and info
 * lines go to standard error.
 */
#include "qm-stt/log.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

#include "qm-base/fd.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/log_text.hpp"

namespace qm::stt {

namespace {

void default_sink(const LogRecord& record) {
  // Levels run error, warn, info, debug, trace, so debug and trace are dropped.
  if (record.level > LogLevel::info) return;
  std::string line = "qm-stt: " + base::escape_log_text(record.message) + "\n";
  (void)base::write_all(STDERR_FILENO, line);
}

// Its lock only copies the sink out: the sink runs with no lock of the slot held.
struct SinkSlot {
  base::OrderedMutex mu{base::LockRank::stt_log_sink, "log sink"};
  std::shared_ptr<const LogSink> sink QM_GUARDED_BY(mu);
};

SinkSlot& slot() {
  // Never destroyed: threads may still log while the process exits.
  static auto* s = new SinkSlot;
  return *s;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  auto& s = slot();
  // An empty sink is stored as null, which sends records back to default_sink.
  std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  base::OrderedLock lock(s.mu);
  std::shared_ptr<const LogSink> old = std::exchange(s.sink, std::move(next));
  return old ? *old : LogSink{};
}

void log_record(std::string_view target, std::string_view module, LogLevel level, std::string message,
                base::source_location where) {
  LogRecord record{target, module, where.file_name(), where.line(), level, std::move(message)};
  std::shared_ptr<const LogSink> sink;
  {
    auto& s = slot();
    base::OrderedLock lock(s.mu);
    // Copying the shared pointer keeps this sink alive through the call even if another thread
    // replaces it meanwhile.
    sink = s.sink;
  }
  if (sink)
    (*sink)(record);
  else
    default_sink(record);
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

}  // namespace qm::stt
