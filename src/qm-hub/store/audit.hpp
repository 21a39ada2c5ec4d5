#pragma once
// The append-only, hash-chained audit log audit.db.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-hub/store/sqlite.hpp"
#include "qm-hub/util/clock.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

struct AuditEntry {
  int64_t id = 0;
  int64_t ts = 0;
  std::string kind;
  std::string actor;
  std::string channel;
  std::optional<std::string> conversation;
  qm::proto::Value data;
  std::string hash;

  bool operator==(const AuditEntry&) const = default;
};

class AuditLog {
 public:
  using Clock = WallClock;

  explicit AuditLog(Db conn, Clock clock);

  [[nodiscard]] qm::base::Result<AuditEntry> append(const std::string& kind, const std::string& actor,
                                                    const std::string& channel,
                                                    const std::optional<std::string>& conversation,
                                                    const qm::proto::Value& data);
  // The newest `limit` entries with an id above `after`, oldest first; empty on any failure.
  std::vector<AuditEntry> list(int64_t limit, std::optional<int64_t> after = std::nullopt);
  int64_t count();
  // Walks the whole chain; the number of entries, or where it breaks.
  [[nodiscard]] qm::base::Result<int64_t> verify();

 private:
  // The read of the newest entry and the insert, inside the caller's transaction; sets e.id and
  // e.hash.
  [[nodiscard]] qm::base::Result<void> append_locked(AuditEntry& e, const std::string& data_text);

  OrderedMutex mu_{LockRank::audit, "audit log"};
  Db conn_;
  Clock clock_;
};

// Opens (creating when missing) the audit log for appending. The clock gives milliseconds since
// the Unix epoch; tests pass a fixed one.
[[nodiscard]] qm::base::Result<std::unique_ptr<AuditLog>> open_audit_log(const std::string& path,
                                                                         AuditLog::Clock clock = {});
// Opens an existing audit log read-only, for verifying beside a running hub; a missing file is an
// error rather than a new, empty log.
[[nodiscard]] qm::base::Result<std::unique_ptr<AuditLog>> open_audit_log_read_only(const std::string& path);

// The verify-audit check: walks audit.db in the hub's data directory without creating it and
// gives the line to print, or the error.
[[nodiscard]] qm::base::Result<std::string> verify_audit(const std::string& hub_data_dir);

std::string audit_entry_hash(const std::string& prev, int64_t id, int64_t ts, const std::string& kind,
                             const std::string& actor, const std::string& channel,
                             const std::optional<std::string>& conversation, const std::string& data_text);

// Cuts every string inside value to at most 8192 bytes, on a character boundary, marking the cut.
qm::proto::Value truncate_audit_value(const qm::proto::Value& value);

}  // namespace qm::hub
