/*
 * Keeps an append-only event log in an SQLite table where each row stores the hash of the row
 * before it, so an edited, removed or reordered row breaks the chain further on. append cleans the
 * labels and cuts long data strings, then, under mu_ and one write transaction, reads the newest
 * row, derives the next id and hash with audit_entry_hash and inserts. verify walks the rows in id
 * order and recomputes every hash with the same function, so both must be fed identical fields and
 * the exact stored data text. All methods share the one connection behind mu_.
 */
#include "qm-hub/store/audit.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "qm-config/paths.hpp"
#include "qm-hub/store/db_file.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub {

namespace {

using qm::proto::Value;

// Byte bound for each string inside an entry's data, applied before the data is serialized and
// hashed.
constexpr size_t kMaxAuditString = 8192;

// The triggers make SQLite abort any UPDATE or DELETE on the table. Ids are written explicitly
// rather than left to AUTOINCREMENT, because the id is hashed and must be known before the insert.
constexpr const char* kAuditSchema =
    "CREATE TABLE IF NOT EXISTS audit (\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, kind TEXT NOT NULL, actor TEXT NOT NULL, "
    "channel TEXT NOT NULL,\n"
    "conversation TEXT, data TEXT NOT NULL, prev TEXT NOT NULL, hash TEXT NOT NULL);\n"
    "CREATE TRIGGER IF NOT EXISTS audit_no_update BEFORE UPDATE ON audit BEGIN SELECT RAISE(ABORT, 'the audit log "
    "is append-only'); END;\n"
    "CREATE TRIGGER IF NOT EXISTS audit_no_delete BEFORE DELETE ON audit BEGIN SELECT RAISE(ABORT, 'the audit log "
    "is append-only'); END;";

std::string audit_error(const std::string& text) { return "audit: " + text; }

// Labels are joined by line feeds in the hash input, so none may hold a control character.
std::string clean_label(const std::string& text, size_t max_chars) {
  return truncate_text(strip_control_chars(text), max_chars);
}

// Longer strings are cut at byte 8192, stepping back over UTF-8 continuation bytes so no character
// is split. For example, an 8200-byte string with a three-byte character starting at byte 8191
// keeps 8191 bytes and is marked as having 9 bytes cut. Reading s[8192] is in range because the
// string is longer than that.
std::string cut_string(const std::string& s) {
  if (s.size() <= kMaxAuditString) return s;
  size_t end = kMaxAuditString;
  // Back up to the start of the character that straddles the limit.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + fmt::format("\u2026 [{} bytes cut]", s.size() - end);
}

// One stored row, data as its stored text.
struct AuditRow {
  int64_t id = 0;
  int64_t ts = 0;
  std::string kind, actor, channel;
  std::optional<std::string> conversation;
  std::string data, prev, hash;
};

// Columns id, ts, kind, actor, channel, conversation, data, then prev when asked for, then hash.
[[nodiscard]] qm::base::Result<AuditRow> read_audit_row(const Stmt& st, bool with_prev) {
  // Without prev the hash is column 7, as in list's query; verify's query puts prev at 7 and hash
  // at 8.
  const int hash_col = with_prev ? 8 : 7;
  auto id = st.get_int(0);
  auto ts = st.get_int(1);
  auto kind = st.get_text(2);
  auto actor = st.get_text(3);
  auto channel = st.get_text(4);
  auto conversation = st.get_opt_text(5);
  auto data = st.get_text(6);
  auto prev = with_prev ? st.get_text(7) : qm::base::Result<std::string>();
  auto hash = st.get_text(hash_col);
  // The first strict type mismatch among the reads fails the whole row.
  if (auto err = first_error(id, ts, kind, actor, channel, conversation, data, prev, hash))
    return qm::base::unexpected(*err);
  return AuditRow{*id, *ts, *kind, *actor, *channel, *conversation, *data, *prev, *hash};
}

}  // namespace

// Recurses through arrays and object values; object keys and non-string scalars are copied
// unchanged.
Value truncate_audit_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::string:
      return Value(cut_string(value.as_string()));
    case Value::Kind::array: {
      Value::Array out;
      out.reserve(value.as_array().size());
      for (const auto& v : value.as_array()) out.push_back(truncate_audit_value(v));
      return Value(std::move(out));
    }
    case Value::Kind::object: {
      qm::proto::Object out;
      out.reserve(value.as_object().size());
      for (const auto& [k, v] : value.as_object()) out.insert_or_assign(k, truncate_audit_value(v));
      return Value(std::move(out));
    }
    default:
      return value;
  }
}

// Joins the fields by line feeds in a fixed order, with a missing conversation as an empty line,
// then hashes the text with SHA-256. For example, the first entry (id 1, ts 1000, kind login,
// actor a, channel c, no conversation, data {}) hashes genesis, 1, 1000, login, a, c, an empty
// line and {} joined by line feeds.
std::string audit_entry_hash(const std::string& prev, int64_t id, int64_t ts, const std::string& kind,
                             const std::string& actor, const std::string& channel,
                             const std::optional<std::string>& conversation, const std::string& data_text) {
  std::string input = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", prev, id, ts, kind, actor, channel,
                                  conversation.value_or(""), data_text);
  return sha256_hex(input);
}

// An empty clock, as the read-only opener passes, becomes system_now_ms.
AuditLog::AuditLog(Db conn, Clock clock) : conn_(std::move(conn)), clock_(clock ? std::move(clock) : system_now_ms) {}

qm::base::Result<std::unique_ptr<AuditLog>> open_audit_log(const std::string& path, AuditLog::Clock clock) {
  auto file = check_db_file(path, DbFileUse::create);
  if (!file) return qm::base::unexpected(audit_error(file.error()));
  auto db = open_checked_db(*file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return qm::base::unexpected(audit_error(db.error()));
  if (auto r = db->busy_timeout(5000); !r) return qm::base::unexpected(audit_error(r.error()));
  // Switching the journal mode can meet a lock the busy wait does not cover, so it is retried for
  // up to five seconds.
  if (auto r = db->exec_when_free("PRAGMA journal_mode = WAL;", std::chrono::seconds(5)); !r)
    return qm::base::unexpected(audit_error(r.error()));
  if (auto r = db->exec(kAuditSchema); !r) return qm::base::unexpected(audit_error(r.error()));
  return std::make_unique<AuditLog>(std::move(*db), std::move(clock));
}

// Neither the journal switch nor the schema is run, since both would write to the file.
qm::base::Result<std::unique_ptr<AuditLog>> open_audit_log_read_only(const std::string& path) {
  auto file = check_db_file(path, DbFileUse::read_only);
  if (!file) return qm::base::unexpected(audit_error(file.error()));
  auto db = open_checked_db(*file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return qm::base::unexpected(audit_error(db.error()));
  if (auto r = db->busy_timeout(5000); !r) return qm::base::unexpected(audit_error(r.error()));
  return std::make_unique<AuditLog>(std::move(*db), AuditLog::Clock{});
}

qm::base::Result<std::string> verify_audit(const std::string& hub_data_dir) {
  auto log = open_audit_log_read_only(qm::config::join_path(hub_data_dir, "audit.db"));
  if (!log) return qm::base::unexpected(log.error());
  auto n = (*log)->verify();
  if (!n) return qm::base::unexpected(n.error());
  return fmt::format("the audit log verifies: {} entries, unbroken", *n);
}

qm::base::Result<AuditEntry> AuditLog::append(const std::string& kind, const std::string& actor,
                                                        const std::string& channel,
                                                        const std::optional<std::string>& conversation,
                                                        const Value& data) {
  AuditEntry e;
  // A clock reading below zero is stored as 0.
  e.ts = std::max<int64_t>(0, clock_());
  e.kind = clean_label(kind, 60);
  e.actor = clean_label(actor, 80);
  e.channel = clean_label(channel, 40);
  e.conversation = conversation;
  // The data is cut before it is serialized, so the stored text, the hash and the returned entry
  // all carry the cut form.
  e.data = truncate_audit_value(data);
  std::string data_text = qm::proto::to_json(e.data);

  // The mutex orders this process's threads on the one connection; the transaction below covers
  // other processes.
  std::lock_guard lock(mu_);
  // The last hash, the next number and the insert form one write transaction: a second process
  // appending to the same file would otherwise chain two entries to the same predecessor.
  if (auto r = Stmt(conn_, "BEGIN IMMEDIATE").run(); !r) return qm::base::unexpected(audit_error(r.error()));
  auto stored = append_locked(e, data_text);
  if (stored) {
    if (auto r = Stmt(conn_, "COMMIT").run(); !r) stored = qm::base::unexpected(audit_error(r.error()));
  }
  // On any failure the rollback's own result is ignored and the first error is returned.
  if (!stored) {
    (void)Stmt(conn_, "ROLLBACK").run();
    return qm::base::unexpected(stored.error());
  }
  return e;
}

// An empty table gives id 1 linked to the text genesis. A newest row with id 41 and hash h gives
// id 42 linked to h.
qm::base::Result<void> AuditLog::append_locked(AuditEntry& e, const std::string& data_text) {
  // The newest entry gives both the link and the number: its hash and its id + 1.
  std::string prev = "genesis";
  e.id = 1;
  {
    Stmt st(conn_, "SELECT id, hash FROM audit ORDER BY id DESC LIMIT 1");
    switch (st.step()) {
      case Stmt::Step::Done:
        break;  // an empty log: this entry starts the chain
      case Stmt::Step::Row: {
        // Anything but "no row" must not restart the chain in the middle of the log.
        auto id = st.get_int(0);
        auto h = st.get_text(1);
        if (auto err = first_error(id, h)) return qm::base::unexpected(audit_error(*err));
        if (*id == INT64_MAX) return qm::base::unexpected(audit_error("no entry number is left"));
        prev = *h;
        e.id = *id + 1;
        break;
      }
      case Stmt::Step::Error: return qm::base::unexpected(audit_error(st.error()));
    }
  }
  e.hash = audit_entry_hash(prev, e.id, e.ts, e.kind, e.actor, e.channel, e.conversation, data_text);
  Stmt ins(conn_,
           "INSERT INTO audit(id, ts, kind, actor, channel, conversation, data, prev, hash) VALUES "
           "(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
  ins.bind(1, e.id).bind(2, e.ts).bind(3, e.kind).bind(4, e.actor).bind(5, e.channel).bind(6, e.conversation);
  ins.bind(7, data_text).bind(8, prev).bind(9, e.hash);
  if (auto r = ins.run(); !r) return qm::base::unexpected(audit_error(r.error()));
  return {};
}

// The inner query picks the newest limit rows above after, and the outer one puts them oldest
// first. With ids 1 to 10, limit 3 gives 8, 9, 10; after 8 with limit 3 gives 9, 10.
std::vector<AuditEntry> AuditLog::list(int64_t limit, std::optional<int64_t> after) {
  std::vector<AuditEntry> out;
  std::lock_guard lock(mu_);
  Stmt st(conn_,
          "SELECT id, ts, kind, actor, channel, conversation, data, hash FROM\n"
          "(SELECT * FROM audit WHERE id > ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id");
  st.bind(1, after.value_or(0)).bind(2, limit);
  // Done and Error both end the loop, so a failed step yields the rows read so far.
  while (st.step() == Stmt::Step::Row) {
    auto row = read_audit_row(st, false);
    // A row failing the strict reads is skipped; data that does not parse becomes a default Value.
    if (!row) continue;
    auto value = qm::proto::json_value_from_str(row->data);
    out.push_back(AuditEntry{row->id, row->ts, std::move(row->kind), std::move(row->actor), std::move(row->channel),
                             std::move(row->conversation), value ? std::move(*value) : Value(),
                             std::move(row->hash)});
  }
  return out;
}

int64_t AuditLog::count() {
  std::lock_guard lock(mu_);
  Stmt st(conn_, "SELECT COUNT(*) FROM audit");
  if (st.step() != Stmt::Step::Row) return 0;
  return st.int64(0);
}

qm::base::Result<int64_t> AuditLog::verify() {
  std::lock_guard lock(mu_);
  Stmt st(conn_, "SELECT id, ts, kind, actor, channel, conversation, data, prev, hash FROM audit ORDER BY id");
  if (!st.ok()) return qm::base::unexpected(audit_error(st.error()));
  int64_t walked = 0;
  std::optional<std::string> last_hash;
  while (true) {
    auto step = st.step();
    if (step == Stmt::Step::Done) break;
    if (step == Stmt::Step::Error) return qm::base::unexpected(audit_error(st.error()));
    auto row = read_audit_row(st, true);
    if (!row) return qm::base::unexpected(audit_error(row.error()));
    // The first row has no predecessor, so only its own hash is checked; each later row's prev
    // must equal the hash of the row before it.
    bool linked = !last_hash || row->prev == *last_hash;
    // The hash is recomputed from the stored data text rather than reparsed JSON, so it sees
    // exactly the bytes append hashed.
    bool intact = audit_entry_hash(row->prev, row->id, row->ts, row->kind, row->actor, row->channel,
                                   row->conversation, row->data) == row->hash;
    if (!linked || !intact)
      return qm::base::unexpected(fmt::format("the audit log does not verify at entry {}", row->id));
    last_hash = row->hash;
    ++walked;
  }
  return walked;
}

}  // namespace qm::hub
