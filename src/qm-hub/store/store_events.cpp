// The stored event log and the idempotency records.
#include "qm-hub/store/store.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

// 7 × 24 × 3600 = 604800 seconds.
constexpr int64_t kIdemKeepSecs = 604800;  // seven days
// Meta key for the highest sequence number handed out ahead of time; event_seq_floor reads it
// back.
constexpr const char* kEventSeqMark = "event_seq_reserved";

// seq and ts are stored signed and cast back to unsigned. If the data text does not parse as JSON,
// the event still loads with an empty Value instead of failing the row.
[[nodiscard]] qm::base::Result<HubEvent> read_event(const Stmt& st) {
  auto seq = st.get_int(0);
  auto ts = st.get_int(1);
  auto conversation = st.get_opt_text(2);
  auto kind = st.get_text(3);
  auto data = st.get_text(4);
  if (auto err = first_error(seq, ts, conversation, kind, data)) return qm::base::unexpected(*err);
  auto value = qm::proto::json_value_from_str(*data);
  return HubEvent{static_cast<uint64_t>(*seq), static_cast<uint64_t>(*ts), *conversation, *kind,
                  value ? std::move(*value) : qm::proto::Value()};
}

}  // namespace

// The payload is stored as JSON text, which read_event parses back; seq and ts are cast to int64_t
// because SQLite integers are signed.
qm::base::Result<void> Store::append_event(uint64_t seq, uint64_t ts,
                                                     const std::optional<std::string>& conversation,
                                                     const std::string& kind, const qm::proto::Value& data) {
  std::string text = qm::proto::to_json(data);
  return reporting_write("INSERT INTO events(seq, ts, conversation, kind, data) VALUES (?1, ?2, ?3, ?4, ?5)",
                         [&](Stmt& st) {
                           st.bind(1, static_cast<int64_t>(seq)).bind(2, static_cast<int64_t>(ts));
                           st.bind(3, conversation).bind(4, kind).bind(5, text);
                         });
}

// Strictly after `after`, so passing the last seq a reader saw resumes with the next one. Example:
// after = 10, limit = 5 returns at most five events, starting at the first seq above 10.
qm::base::Result<std::vector<HubEvent>> Store::events_since(uint64_t after, uint64_t limit) {
  return strict_list<HubEvent>(
      "SELECT seq, ts, conversation, kind, data FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2",
      [&](Stmt& st) {
        st.bind(1, static_cast<int64_t>(after));
        // SQLite's LIMIT is signed; anything larger means "all".
        st.bind(2, limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit));
      },
      read_event);
}

// Keeps the newest `keep` sequence numbers by value, not by row count. Example: max 100, keep 30
// deletes seq <= 70; with max 20 and keep 30 nothing is deleted. If the seqs have gaps, fewer than
// `keep` rows can remain.
qm::base::Result<void> Store::trim_events(uint64_t keep) {
  auto max = max_event_seq();
  if (!max) return qm::base::unexpected(max.error());
  if (*max <= keep) return {};
  // *max - keep cannot underflow here, because the case *max <= keep has already returned.
  return reporting_write("DELETE FROM events WHERE seq <= ?1",
                         [&](Stmt& st) { st.bind(1, static_cast<int64_t>(*max - keep)); });
}

qm::base::Result<uint64_t> Store::max_event_seq() {
  // COALESCE turns the NULL of an empty table into 0.
  auto n = counter("SELECT COALESCE(MAX(seq), 0) FROM events");
  if (!n) return qm::base::unexpected(n.error());
  return static_cast<uint64_t>(*n);
}

qm::base::Result<uint64_t> Store::min_event_seq() {
  // Also reads 0 for an empty table, which is the same as a table whose smallest seq is 0.
  auto n = counter("SELECT COALESCE(MIN(seq), 0) FROM events");
  if (!n) return qm::base::unexpected(n.error());
  return static_cast<uint64_t>(*n);
}

// The highest number already stored or reserved; a new seq must lie above it. Example: stored max
// 40 and mark "100" give 100; with no mark the result is 40.
qm::base::Result<uint64_t> Store::event_seq_floor() {
  auto max = max_event_seq();
  if (!max) return qm::base::unexpected(max.error());
  auto mark = meta_read(kEventSeqMark);
  if (!mark) return qm::base::unexpected(mark.error());
  uint64_t reserved = 0;
  if (*mark) {
    // A mark that does not read as a number would let numbers repeat: refuse it.
    auto read = qm::base::parse_unsigned(**mark, std::numeric_limits<uint64_t>::max());
    if (!read) return qm::base::unexpected(db_error(fmt::format("meta {} is not a number", kEventSeqMark)));
    reserved = *read;
  }
  return std::max(*max, reserved);
}

// Stored as decimal text, which event_seq_floor parses back; it overwrites any earlier mark, even
// a higher one.
qm::base::Result<void> Store::reserve_event_seqs(uint64_t up_to) { return meta_set(kEventSeqMark, std::to_string(up_to)); }

std::optional<std::string> Store::idem_get(const std::string& key) {
  // The stored result text for a key that was already handled, if one exists.
  return single_read<std::string>("SELECT result FROM idem WHERE key = ?1", [&](Stmt& st) { st.bind(1, key); },
                                  [](const Stmt& st) { return st.get_text(0); });
}

// INSERT OR IGNORE keeps the first result stored for a key; a second put with the same key changes
// nothing.
bool Store::idem_put(const std::string& key, const std::string& result, int64_t ts) {
  return yes_no_write("INSERT OR IGNORE INTO idem(key, result, ts) VALUES (?1, ?2, ?3)",
                      [&](Stmt& st) { st.bind(1, key).bind(2, result).bind(3, ts); });
}

// Unlike idem_put, this overwrites both the result and its timestamp when the key exists.
qm::base::Result<void> Store::idem_replace(const std::string& key, const std::string& result, int64_t ts) {
  return reporting_write(
      "INSERT INTO idem(key, result, ts) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET result = excluded.result, "
      "ts = excluded.ts",
      [&](Stmt& st) { st.bind(1, key).bind(2, result).bind(3, ts); });
}

void Store::purge_idem(int64_t now) {
  // Clamped at 0 so a small `now` gives no negative cutoff. Example: now = 1000000 gives before =
  // 395200, and rows with an older ts are deleted.
  int64_t before = now < kIdemKeepSecs ? 0 : now - kIdemKeepSecs;
  (void)reporting_write("DELETE FROM idem WHERE ts < ?1", [&](Stmt& st) { st.bind(1, before); });
}

// Among keys that start with the prefix, rows are ranked newest first (by ts, then rowid) with a
// running byte total. Any row ranked past `most` or pushing the total over most_bytes is deleted,
// except rank 1. Example: most 2, cap 100, sizes 60, 30, 20 newest first: only the third row goes.
// Sizes 150, 10: the first row stays, the second (total 160) goes.
void Store::trim_idem(const std::string& prefix, uint64_t most, uint64_t most_bytes) {
  (void)reporting_write(
      "DELETE FROM idem WHERE rowid IN (SELECT rowid FROM (SELECT rowid, "
      "ROW_NUMBER() OVER (ORDER BY ts DESC, rowid DESC) AS n, "
      "SUM(length(CAST(result AS BLOB))) OVER (ORDER BY ts DESC, rowid DESC) AS bytes "
      "FROM idem WHERE substr(key, 1, length(?1)) = ?1) WHERE n > 1 AND (n > ?2 OR bytes > ?3))",
      [&](Stmt& st) {
        // The limits are cast to signed for SQLite; the prefix is compared with substr, so no
        // characters act as wildcards, and an empty prefix matches every key.
        st.bind(1, prefix).bind(2, static_cast<int64_t>(most)).bind(3, static_cast<int64_t>(most_bytes));
      });
}

}  // namespace qm::hub
