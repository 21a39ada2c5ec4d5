#pragma once
// A thin owner of one SQLite connection and its prepared statements.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm-base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::hub {

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // SQLite's own error text on failure; flags are sqlite3_open_v2's.
  [[nodiscard]] static qm::base::Result<Db> open(const std::string& path, int flags);
  // The same file opened read-write (created when missing) or read-only.
  [[nodiscard]] static qm::base::Result<Db> open_rw(const std::string& path);
  [[nodiscard]] static qm::base::Result<Db> open_ro(const std::string& path);
  // Waits up to ms for another connection's lock before reporting busy.
  [[nodiscard]] qm::base::Result<void> busy_timeout(int ms);

  sqlite3* get() const { return db_; }
  std::string errmsg() const;
  // Runs one or more statements that return no rows worth reading.
  [[nodiscard]] qm::base::Result<void> exec(const char* sql);
  // The same, tried again while another connection holds the file in a way the busy handler
  // does not wait out (switching a new file to WAL while a second process opens it), up to `limit`.
  [[nodiscard]] qm::base::Result<void> exec_when_free(const char* sql, std::chrono::milliseconds limit);

 private:
  friend class Stmt;
  struct StmtCache;
  void close();

  sqlite3* db_ = nullptr;
  // Statements kept prepared for the life of the connection, by their SQL text. Like the
  // connection itself, used by one thread at a time.
  std::unique_ptr<StmtCache> cache_;
};

// One run of a statement. A statement made from SQL text the connection has seen before is the
// one prepared then, reset and with its bindings cleared; it goes back to the connection when
// the Stmt ends. The same text used twice at once gets a statement of its own the second time.

class Stmt {
 public:
  Stmt(const Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  const std::string& error() const { return error_; }

  // Binding; positions start at 1. A failed bind is remembered and reported by step().
  Stmt& bind(int pos, std::string_view text);
  Stmt& bind(int pos, const char* text) { return bind(pos, std::string_view(text)); }
  Stmt& bind(int pos, const std::string& text) { return bind(pos, std::string_view(text)); }
  Stmt& bind(int pos, int64_t value);
  Stmt& bind(int pos, const std::optional<std::string>& text);
  Stmt& bind(int pos, const std::optional<int64_t>& value);
  Stmt& bind_blob(int pos, std::string_view bytes);
  Stmt& bind_null(int pos);

  enum class Step { Row, Done, Error };
  // Error() leaves the text in error().
  Step step();
  // Runs to completion; for statements that return no rows.
  [[nodiscard]] qm::base::Result<void> run();
  int changes() const;

  bool is_null(int col) const;
  int64_t int64(int col) const;
  std::string text(int col) const;
  int type(int col) const;

  // Strict reads: the column must hold that type (or NULL for the optional forms).
  [[nodiscard]] qm::base::Result<int64_t> get_int(int col) const;
  [[nodiscard]] qm::base::Result<std::string> get_text(int col) const;
  [[nodiscard]] qm::base::Result<std::optional<int64_t>> get_opt_int(int col) const;
  [[nodiscard]] qm::base::Result<std::optional<std::string>> get_opt_text(int col) const;
  [[nodiscard]] qm::base::Result<std::string> get_blob(int col) const;

 private:
  void fail();
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* cached_busy_ = nullptr;  // the cache's mark for stmt_, when stmt_ belongs to the cache
  std::string error_;
};

// The first error among several strict column reads, or nothing when all of them succeeded.
template <typename... Reads>
std::optional<std::string> first_error(const Reads&... reads) {
  std::optional<std::string> err;
  ((err || reads.has_value() || (err = reads.error(), true)), ...);
  return err;
}

}  // namespace qm::hub
