/*
 * Wraps one SQLite connection together with a cache of its prepared statements, keyed by SQL text.
 * A Stmt borrows the cached statement for its text when it is free and marks it busy; on ending,
 * it resets the statement, clears its bindings and frees it. Otherwise the Stmt prepares a
 * statement of its own and finalizes it when it ends. Bind failures are kept in the Stmt and
 * surface at step. A Stmt must end before its Db closes, because close finalizes the cached
 * statements the Stmt points into.
 */
#include "qm-hub/store/sqlite.hpp"

#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "qm-base/deadline.hpp"

namespace qm::hub {

namespace {

// The SQL texts of the program are a fixed set; the bound only guards against a caller that
// builds new text on every call.
constexpr size_t kMaxCachedStmts = 64;

}  // namespace

struct Db::StmtCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  // Looked up by the caller's text without making a std::string of it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // Node-based map, so a busy flag a Stmt points to keeps its address when later inserts rehash.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
};

Db::~Db() { close(); }

// Cached statements are finalized before the connection closes; clearing both pointers makes a
// second call do nothing.
void Db::close() {
  if (cache_) {
    for (auto& [sql, entry] : cache_->entries) sqlite3_finalize(entry.stmt);
    cache_.reset();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// The handle is kept even on failure, so destroying db on the error path still closes what
// sqlite3_open_v2 allocated.
qm::base::Result<Db> Db::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db;
  db.db_ = raw;
  db.cache_ = std::make_unique<StmtCache>();
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return qm::base::unexpected(msg);
  }
  // Primary codes only, so exec_when_free compares against SQLITE_BUSY and SQLITE_LOCKED directly.
  sqlite3_extended_result_codes(raw, 0);
  return db;
}

qm::base::Result<Db> Db::open_rw(const std::string& path) {
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

qm::base::Result<Db> Db::open_ro(const std::string& path) {
  return open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

qm::base::Result<void> Db::busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return qm::base::unexpected(errmsg());
  return {};
}

// Retries every 10 ms until success, an error other than busy or locked, or the deadline, and
// returns the last attempt's result.
qm::base::Result<void> Db::exec_when_free(const char* sql, std::chrono::milliseconds limit) {
  const auto deadline = qm::base::Deadline::after(limit);
  for (;;) {
    auto r = exec(sql);
    const int code = sqlite3_errcode(db_);
    if (r || (code != SQLITE_BUSY && code != SQLITE_LOCKED) || deadline.expired()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Db::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

qm::base::Result<void> Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errmsg();
    sqlite3_free(err);
    return qm::base::unexpected(msg);
  }
  return {};
}

// A free cached statement is reused without a prepare. A new text is cached while the cache holds
// fewer than 64 entries, and its entry starts busy. A text that is already in use, or that arrives
// when the cache is full, gets a statement this Stmt alone owns.
Stmt::Stmt(const Db& db, std::string_view sql) : db_(db.get()) {
  Db::StmtCache* cache = db.cache_.get();
  Db::StmtCache::Entry* cached = nullptr;
  if (cache) {
    if (auto it = cache->entries.find(sql); it != cache->entries.end()) cached = &it->second;
  }
  if (cached && !cached->busy) {
    cached->busy = true;
    stmt_ = cached->stmt;
    cached_busy_ = &cached->busy;
    return;
  }
  // On a failed prepare stmt_ stays null, so ok() is false and step reports error_.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return;
  }
  if (cache && !cached && cache->entries.size() < kMaxCachedStmts) {
    auto added = cache->entries.emplace(std::string(sql), Db::StmtCache::Entry{stmt_, true});
    cached_busy_ = &added.first->second.busy;
  }
}

Stmt::~Stmt() {
  if (!cached_busy_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the statement's read or write of the file, as finalizing would.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *cached_busy_ = false;
}

// Keeps the first error, so a later failing bind does not hide the cause.
void Stmt::fail() {
  if (error_.empty()) error_ = sqlite3_errmsg(db_);
}

Stmt& Stmt::bind(int pos, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text need not outlive the call.
  if (stmt_ && sqlite3_bind_text(stmt_, pos, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail();
  return *this;
}

Stmt& Stmt::bind(int pos, int64_t value) {
  if (stmt_ && sqlite3_bind_int64(stmt_, pos, value) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int pos, const std::optional<std::string>& text) {
  return text ? bind(pos, std::string_view(*text)) : bind_null(pos);
}

Stmt& Stmt::bind(int pos, const std::optional<int64_t>& value) { return value ? bind(pos, *value) : bind_null(pos); }

Stmt& Stmt::bind_blob(int pos, std::string_view bytes) {
  if (stmt_ && sqlite3_bind_blob(stmt_, pos, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail();
  return *this;
}

Stmt& Stmt::bind_null(int pos) {
  if (stmt_ && sqlite3_bind_null(stmt_, pos) != SQLITE_OK) fail();
  return *this;
}

Stmt::Step Stmt::step() {
  if (!stmt_ || !error_.empty()) {
    if (error_.empty()) error_ = "statement not prepared";
    return Step::Error;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  error_ = sqlite3_errmsg(db_);
  return Step::Error;
}

qm::base::Result<void> Stmt::run() {
  while (true) {
    switch (step()) {
      case Step::Row:
        continue;
      case Step::Done:
        return {};
      case Step::Error: return qm::base::unexpected(error_);
    }
  }
}

// Counted per connection: rows changed by the latest completed INSERT, UPDATE or DELETE on it.
int Stmt::changes() const { return sqlite3_changes(db_); }

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Stmt::type(int col) const { return sqlite3_column_type(stmt_, col); }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

// The text is fetched before its byte count, the order SQLite needs to give the UTF-8 length. NULL
// gives an empty string.
std::string Stmt::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "null";
  }
}

std::string wrong_type(sqlite3_stmt* stmt, int col, const char* want) {
  const char* name = sqlite3_column_name(stmt, col);
  return std::string("column ") + (name ? name : "?") + " holds " + type_name(sqlite3_column_type(stmt, col)) +
         ", not " + want;
}

}  // namespace

// No conversion is done: an integer stored as the text 5 is an error, reported as column ts holds
// text, not an integer.
qm::base::Result<int64_t> Stmt::get_int(int col) const {
  if (type(col) != SQLITE_INTEGER) return qm::base::unexpected(wrong_type(stmt_, col, "an integer"));
  return int64(col);
}

qm::base::Result<std::string> Stmt::get_text(int col) const {
  if (type(col) != SQLITE_TEXT) return qm::base::unexpected(wrong_type(stmt_, col, "text"));
  return text(col);
}

qm::base::Result<std::optional<int64_t>> Stmt::get_opt_int(int col) const {
  if (is_null(col)) return std::optional<int64_t>();
  auto value = get_int(col);
  if (!value) return qm::base::unexpected(value.error());
  return std::optional<int64_t>(*value);
}

qm::base::Result<std::optional<std::string>> Stmt::get_opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto value = get_text(col);
  if (!value) return qm::base::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

qm::base::Result<std::string> Stmt::get_blob(int col) const {
  if (type(col) != SQLITE_BLOB) return qm::base::unexpected(wrong_type(stmt_, col, "a blob"));
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace qm::hub
