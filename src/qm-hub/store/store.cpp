#include "qm-hub/store/store.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "qm-hub/store/db_file.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {

namespace {

// The whole current schema, run only on a file whose user_version is 0 or below. It already has
// conversations.profile and messages.outcome, so a new file jumps straight to kHubDbVersion and
// skips the ALTER steps. Any new column must be added both here and as a new migration step.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE events (seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, conversation TEXT, kind TEXT NOT NULL, data TEXT NOT NULL);
CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, public BLOB NOT NULL, account_sub TEXT, scope TEXT NOT NULL, kind TEXT NOT NULL, created INTEGER NOT NULL, last_seen INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE chat_accounts (channel TEXT NOT NULL, user_id TEXT NOT NULL, name TEXT NOT NULL, scope TEXT NOT NULL, created INTEGER NOT NULL, revoked_at INTEGER, PRIMARY KEY (channel, user_id));
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, target_kind TEXT NOT NULL, target_ref TEXT, origin TEXT NOT NULL, mode TEXT NOT NULL, state TEXT NOT NULL, created INTEGER NOT NULL, updated INTEGER NOT NULL, last TEXT, session TEXT, chat TEXT, profile TEXT);
CREATE TABLE messages (id TEXT PRIMARY KEY, conversation TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL, trust TEXT NOT NULL, sender TEXT NOT NULL, channel TEXT NOT NULL, text TEXT NOT NULL, ts INTEGER NOT NULL, attachments TEXT NOT NULL, outcome TEXT);
CREATE INDEX messages_by_conversation ON messages (conversation, ts);
CREATE TABLE chat_current (chat TEXT PRIMARY KEY, conversation TEXT NOT NULL);
CREATE TABLE idem (key TEXT PRIMARY KEY, result TEXT NOT NULL, ts INTEGER NOT NULL);
CREATE TABLE approvals (id TEXT PRIMARY KEY, conversation TEXT, tier INTEGER NOT NULL, source TEXT NOT NULL, summary TEXT NOT NULL, evidence TEXT, hash TEXT NOT NULL, requester TEXT NOT NULL, tainted INTEGER NOT NULL, created INTEGER NOT NULL, expires INTEGER NOT NULL, state TEXT NOT NULL, answered_by TEXT);
CREATE TABLE files (id TEXT PRIMARY KEY, conversation TEXT NOT NULL, name TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, path TEXT NOT NULL, ts INTEGER NOT NULL);
)sql";

[[nodiscard]] qm::base::Result<int64_t> read_user_version(const Db& db) {
  Stmt st(db, "PRAGMA user_version");
  if (st.step() != Stmt::Step::Row) return qm::base::unexpected(db_error(st.error()));
  return st.int64(0);
}

// Used twice: by init before anything is written, and again by migrate once it holds the write
// lock.
std::string newer_version_text(int64_t version) {
  return fmt::format("hub.db is version {}, newer than this build understands ({}); not touching it", version,
                     kHubDbVersion);
}

// Brings the file to the current version. Each step and its version change commit together, so
// an interruption leaves the file at a version it can be opened from again; and the version is
// read again once the write lock is held, since another process opening the same file may have
// taken the step in the meantime.
[[nodiscard]] qm::base::Result<void> migrate(Db& db) {
  // One pass per step until no step applies. A file at version 1 takes three passes: the first
  // adds profile and sets 2, the second adds outcome and sets 3, and the third finds 3, rolls back
  // and returns success.
  while (true) {
    // IMMEDIATE takes the write lock before the version is read, so no other connection can change
    // user_version between that read and the COMMIT.
    if (auto r = db.exec("BEGIN IMMEDIATE;"); !r) return qm::base::unexpected(db_error(r.error()));
    auto version = read_user_version(db);
    const char* body = nullptr;
    int64_t next = kHubDbVersion;  // a step brings the file one version up; a new file straight to the last
    std::string refusal;
    // A failed read, a newer file and a current file all leave body null. They differ only in
    // whether refusal holds text.
    if (!version)
      refusal = version.error();
    else if (*version > kHubDbVersion)
      refusal = newer_version_text(*version);
    else if (*version <= 0)
      body = kSchema;
    else if (*version == 1) {
      body = "ALTER TABLE conversations ADD COLUMN profile TEXT;";
      next = 2;
    } else if (*version == 2) {
      body = "ALTER TABLE messages ADD COLUMN outcome TEXT;";
      next = 3;
    }
    // Ending the transaction releases the write lock even though nothing was written. A current
    // file returns success with an empty refusal.
    if (!body) {
      (void)db.exec("ROLLBACK;");
      if (!refusal.empty()) return qm::base::unexpected(refusal);
      return {};
    }
    std::string batch = fmt::format("{}\nPRAGMA user_version = {};\nCOMMIT;", body, next);
    // After a failed batch the transaction is rolled back before returning. The result of that
    // rollback is ignored.
    if (auto r = db.exec(batch.c_str()); !r) {
      (void)db.exec("ROLLBACK;");
      return qm::base::unexpected(db_error(r.error()));
    }
  }
}

}  // namespace

std::string db_error(const std::string& sqlite_text) { return "database: " + sqlite_text; }

// An empty clock falls back to system_now_ms, so now() always has a callable.
Store::Store(Db conn, WallClock clock)
    : conn_(std::move(conn)), clock_(clock ? std::move(clock) : WallClock(system_now_ms)) {}

int64_t Store::now() const { return clock_(); }

// Errors from the file check are passed through as they are, while errors from opening are
// prefixed with the path. NOMUTEX leaves SQLite without its own connection mutex, so every use of
// the connection has to go through conn_mu_.
qm::base::Result<std::shared_ptr<Store>> Store::open(const std::string& path, WallClock clock) {
  auto file = check_db_file(path, DbFileUse::create);
  if (!file) return qm::base::unexpected(file.error());
  auto db = open_checked_db(*file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return qm::base::unexpected(fmt::format("{}: {}", path, db.error()));
  return init(std::move(*db), std::move(clock));
}

qm::base::Result<std::shared_ptr<Store>> Store::init(Db conn, WallClock clock) {
  // Set before the first statement, so a lock held by another process makes statements wait
  // instead of failing at once.
  if (auto r = conn.busy_timeout(5000); !r) return qm::base::unexpected(db_error(r.error()));
  auto version = read_user_version(conn);
  if (!version) return qm::base::unexpected(version.error());
  if (*version > kHubDbVersion) return qm::base::unexpected(newer_version_text(*version));
  // The journal mode is set only now: switching to WAL rewrites the header of a file we refuse.
  for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;", "PRAGMA foreign_keys = ON;"})
    if (auto r = conn.exec_when_free(pragma, std::chrono::seconds(5)); !r)
      return qm::base::unexpected(db_error(r.error()));
  if (auto r = migrate(conn); !r) return qm::base::unexpected(r.error());

  // Built with new because the constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<Store> store(new Store(std::move(conn), std::move(clock)));
  // meta_read, unlike meta_get, tells a failed read apart from a missing epoch, so a read error
  // fails the open.
  auto epoch = store->meta_read("epoch");
  if (!epoch) return qm::base::unexpected(epoch.error());
  if (!*epoch) {
    // Another process opening the same new file may have stored its epoch since the read; the
    // first one stored stays.
    if (auto r = store->reporting_write("INSERT INTO meta(key, value) VALUES ('epoch', ?1) ON CONFLICT(key) DO NOTHING",
                                        [](Stmt& st) { st.bind(1, random_token(9)); });
        !r)
      return qm::base::unexpected(r.error());
  }
  // The floor value itself is thrown away; only a failure to read it matters here.
  if (auto floor = store->event_seq_floor(); !floor) return qm::base::unexpected(floor.error());
  return store;
}

// Done gives an empty optional, Error gives the statement's error, and Row gives column 0 as text.
// Text that cannot be read is an error.
qm::base::Result<std::optional<std::string>> Store::meta_read(const std::string& key) {
  return with_conn([&](const Db& db) -> qm::base::Result<std::optional<std::string>> {
    Stmt st(db, "SELECT value FROM meta WHERE key = ?1");
    st.bind(1, key);
    switch (st.step()) {
      case Stmt::Step::Done:
        return std::optional<std::string>();
      case Stmt::Step::Error: return qm::base::unexpected(db_error(st.error()));
      case Stmt::Step::Row:
        break;
    }
    auto v = st.get_text(0);
    if (!v) return qm::base::unexpected(db_error(v.error()));
    return std::optional<std::string>(*v);
  });
}

// Both a missing key and a failed read come back as nullopt.
std::optional<std::string> Store::meta_get(const std::string& key) {
  auto r = meta_read(key);
  return r ? *r : std::nullopt;
}

// An upsert: an existing key has its value replaced, and a new key gets a row.
qm::base::Result<void> Store::meta_set(const std::string& key, const std::string& value) {
  return with_conn([&](const Db& db) -> qm::base::Result<void> {
    Stmt st(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, key).bind(2, value);
    if (auto r = st.run(); !r) return qm::base::unexpected(db_error(r.error()));
    return {};
  });
}

// A null binder runs the statement with nothing bound.
qm::base::Result<void> Store::reporting_write(std::string_view sql, const Binder& bind) {
  return with_conn([&](const Db& db) -> qm::base::Result<void> {
    Stmt st(db, sql);
    if (bind) bind(st);
    if (auto r = st.run(); !r) return qm::base::unexpected(db_error(r.error()));
    return {};
  });
}

// An UPDATE that matches no row returns false, just as a failed run does.
bool Store::yes_no_write(std::string_view sql, const Binder& bind) {
  return with_conn([&](const Db& db) {
    Stmt st(db, sql);
    if (bind) bind(st);
    return st.run().has_value() && st.changes() > 0;
  });
}

// Reads column 0 of the first row. A query that yields no row is reported as an error.
qm::base::Result<int64_t> Store::counter(std::string_view sql) {
  return with_conn([&](const Db& db) -> qm::base::Result<int64_t> {
    Stmt st(db, sql);
    if (st.step() != Stmt::Step::Row) return qm::base::unexpected(db_error(st.error()));
    auto n = st.get_int(0);
    if (!n) return qm::base::unexpected(db_error(n.error()));
    return *n;
  });
}

// {"read","write"} gives "read,write", and an empty list gives "". A word that itself contains a
// comma comes back as two words.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i) out += ',';
    out += scopes[i];
  }
  return out;
}

// "a,,b," gives {"a","b"}. The empty piece between the commas is skipped, and the loop runs while
// start equals the size so the last piece is read. "" gives an empty list.
std::vector<std::string> split_scopes(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace qm::hub
