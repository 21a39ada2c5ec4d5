/*
 * Tests how Store::open and open_audit_log create, tighten, migrate and refuse the hub's SQLite
 * files. The areas covered are file and directory permissions, the epoch kept in meta, schema
 * steps from version 1 and the refusal of newer files, rollback of a failed schema batch,
 * ownership of the data directory, and where event numbering starts. Each test works in its own
 * TempDir and opens the file through Store. Between opens it reads or damages the file with plain
 * SQL through raw_int and raw_exec, so each open meets a file it did not write itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db_access.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::testing::TempDir;

using testing::raw_exec;
using testing::raw_int;

// Gives an empty string when meta holds no epoch, so a missing epoch shows up as a wrong size
// instead of an empty optional.
std::string epoch_of(Store& s) { return s.meta_get("epoch").value_or(""); }

TEST(StoreOpen, NewFileIsPrivateAndCurrent) {
  TempDir t;
  std::string path = t / "data/quellmark/hub/hub.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(qm::testing::file_mode(path), 0600);
  // Every directory the open had to create along the path is made 0700; the test checks the
  // innermost one and the outermost one.
  EXPECT_EQ(qm::testing::file_mode(t / "data/quellmark/hub"), 0700);
  EXPECT_EQ(qm::testing::file_mode(t / "data"), 0700);
  EXPECT_EQ(raw_int(path, "PRAGMA user_version"), kHubDbVersion);
  // The current schema has ten tables, so a schema step that adds a table must change this count.
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 10);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_by_conversation'"), 1);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM meta"), 1);
  std::string epoch = epoch_of(**store);
  // The epoch is twelve characters, all from the base64url alphabet checked on the next line.
  ASSERT_EQ(epoch.size(), 12u);
  EXPECT_EQ(epoch.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  // Closing the store first means the loop sees the side files as a closed database leaves them.
  store->reset();
  // The WAL side files are as private as the database.
  for (const char* side : {"-wal", "-shm"}) {
    int mode = qm::testing::file_mode(path + side);
    // file_mode gives -1 for a file that does not exist, and the side files may be gone after the
    // close, so only the ones still present are checked; the mask 077 keeps just the group and
    // other bits.
    if (mode >= 0) {
      EXPECT_EQ(mode & 077, 0) << side;
    }
  }
}

TEST(StoreOpen, ExistingDatabaseFilesOpenToOthersAreMadePrivate) {
  TempDir t;
  // An empty file opens as an empty database, so the open goes ahead and must tighten the 0644 and
  // 0604 modes to 0600 instead of keeping them.
  qm::testing::write_file(t / "hub.db", "", 0644);
  qm::testing::write_file(t / "audit.db", "", 0604);
  ASSERT_TRUE(Store::open(t / "hub.db").has_value());
  ASSERT_TRUE(open_audit_log(t / "audit.db").has_value());
  EXPECT_EQ(qm::testing::file_mode(t / "hub.db"), 0600);
  EXPECT_EQ(qm::testing::file_mode(t / "audit.db"), 0600);
}

TEST(StoreOpen, EpochIsKeptAndReplacedOnlyWhenMissing) {
  TempDir t;
  std::string path = t / "hub.db";
  std::string first;
  {
    auto s = Store::open(path);
    ASSERT_TRUE(s.has_value());
    first = epoch_of(**s);
  }
  {
    auto s = Store::open(path);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(epoch_of(**s), first);
  }
  // With the epoch row gone, the next open makes a fresh epoch; the last check shows it differs
  // from the first one.
  raw_exec(path, "DELETE FROM meta WHERE key = 'epoch'");
  auto s = Store::open(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(epoch_of(**s).size(), 12u);
  EXPECT_NE(epoch_of(**s), first);
}

TEST(StoreOpen, UnreadableEpochFailsTheOpenInsteadOfReplacingIt) {
  TempDir t;
  std::string path = t / "hub.db";
  ASSERT_TRUE(Store::open(path).has_value());
  // Gives the epoch a value that is not text; the open must fail and leave that row as it is, not
  // write a new epoch over it.
  raw_exec(path, "UPDATE meta SET value = X'00ff' WHERE key = 'epoch'");
  auto s = Store::open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().rfind("database: ", 0), 0u) << s.error();
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM meta WHERE key = 'epoch' AND value = X'00ff'"), 1);
}

// Each step brings the file one version up; a version 1 file takes both.
TEST(StoreOpen, VersionOneMigratesAndKeepsRows) {
  TempDir t;
  std::string path = t / "hub.db";
  // Builds a version 1 file by hand: conversations has no profile column and messages has no
  // outcome, so both schema steps have columns to add, and the rows must survive them.
  raw_exec(path,
           "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "INSERT INTO meta VALUES ('epoch', 'AAAAAAAAAAAA');"
           "CREATE TABLE events (seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, conversation TEXT, kind TEXT NOT NULL, "
           "data TEXT NOT NULL);"
           "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, target_kind TEXT NOT NULL, "
           "target_ref TEXT, origin TEXT NOT NULL, mode TEXT NOT NULL, state TEXT NOT NULL, created INTEGER NOT NULL, "
           "updated INTEGER NOT NULL, last TEXT, session TEXT, chat TEXT);"
           "INSERT INTO conversations VALUES ('c_1', 'old', 'claude', NULL, 'web', 'ask', 'idle', 1, 2, NULL, NULL, NULL);"
           "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT "
           "NOT NULL, trust TEXT NOT NULL, sender TEXT NOT NULL, channel TEXT NOT NULL, text TEXT NOT NULL, ts INTEGER "
           "NOT NULL, attachments TEXT NOT NULL);"
           "INSERT INTO messages VALUES ('m_1', 'c_1', 1, 'tool', 'tool-output', 'Bash', 'worker', 'ran: ls', 5, '[]');"
           "PRAGMA user_version = 1;");
  auto s = Store::open(path);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(epoch_of(**s), "AAAAAAAAAAAA");
  EXPECT_EQ(raw_int(path, "PRAGMA user_version"), 3);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM conversations WHERE id = 'c_1' AND profile IS NULL"), 1);
  // A tool call stored before outcomes were kept reads as one that went ahead.
  auto messages = (*s)->recent_messages("c_1", 10);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "ran: ls");
  EXPECT_EQ(messages[0].outcome, std::nullopt);
  // set_message_outcome returns the updated message, or nullopt when no message has that id, as
  // the last line checks.
  auto denied = (*s)->set_message_outcome("m_1", qm::proto::ApprovalState::denied);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->outcome, qm::proto::ApprovalState::denied);
  EXPECT_EQ((*s)->recent_messages("c_1", 10).at(0).outcome, qm::proto::ApprovalState::denied);
  EXPECT_EQ((*s)->set_message_outcome("m_2", std::nullopt), std::nullopt) << "no such message";
}

TEST(StoreOpen, NewerVersionIsRefusedUntouched) {
  TempDir t;
  std::string path = t / "hub.db";
  // Version 4 is one above what this build understands (3, per the expected error); the byte
  // comparison below proves that not even a header write happened.
  raw_exec(path, "CREATE TABLE x (a); PRAGMA user_version = 4;");
  std::string before = qm::testing::read_file(path);
  auto s = Store::open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "hub.db is version 4, newer than this build understands (3); not touching it");
  EXPECT_TRUE(qm::testing::read_file(path) == before) << "the refused file was changed";
}

TEST(StoreOpen, AFailedSchemaStepLeavesNothingHalfDone) {
  TempDir t;
  std::string path = t / "hub.db";
  // A table made by hand stops the batch part-way through.
  raw_exec(path, "CREATE TABLE files (x);");
  auto s = Store::open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "database: table files already exists");
  EXPECT_EQ(raw_int(path, "PRAGMA user_version"), 0);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meta'"), 0);
  // Once the obstacle is gone the same file opens.
  raw_exec(path, "DROP TABLE files;");
  EXPECT_TRUE(Store::open(path).has_value());

  TempDir t2;
  std::string p2 = t2 / "hub.db";
  // A second collision, this time on meta, is also refused without the version being raised.
  raw_exec(p2, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  s = Store::open(p2);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "database: table meta already exists");
  EXPECT_EQ(raw_int(p2, "PRAGMA user_version"), 0);
}

TEST(StoreOpen, RefusesADataDirectoryOfAnotherUser) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to give a directory away";
  TempDir t;
  std::string dir = t / "hub";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Giving the directory to uid 65534 needs root; the open must refuse it and must not create
  // hub.db, which file_mode reports as -1.
  ASSERT_EQ(chown(dir.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  auto s = Store::open(dir + "/hub.db");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "refusing to write into " + dir + ": it belongs to uid 65534");
  EXPECT_EQ(qm::testing::file_mode(dir + "/hub.db"), -1);
}

TEST(StoreOpen, UnreadableEventNumberingFailsTheOpen) {
  // Numbering must never start again below a number already handed out.
  struct Case {
    const char* name;
    const char* damage;
    std::string error;
  };
  // Each kind of damage would leave the next number unknown, and guessing 0 could reuse numbers
  // already sent. Each must fail the open with its own message.
  const std::vector<Case> cases = {
      {"no events table", "DROP TABLE events;", "database: no such table: events"},
      {"reserved mark not a number", "INSERT INTO meta VALUES ('event_seq_reserved', '12x');",
       "database: meta event_seq_reserved is not a number"},
      {"reserved mark not text", "INSERT INTO meta VALUES ('event_seq_reserved', X'3132');",
       "database: column value holds a blob, not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string path = t / "hub.db";
    ASSERT_TRUE(Store::open(path).has_value());
    raw_exec(path, c.damage);
    auto s = Store::open(path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(StoreOpen, EventNumberingStartsAboveStoredAndReserved) {
  TempDir t;
  std::string path = t / "hub.db";
  auto s = Store::open(path);
  ASSERT_TRUE(s.has_value());
  // The floor is the higher of the largest stored seq and the reserved mark: 0 on a new file, 7
  // after event 7, and 2000 after reserving 2000. The reopen keeps 2000 while max_event_seq stays
  // 7, so a reservation stores only a mark and no events.
  EXPECT_EQ((*s)->event_seq_floor(), 0u);
  ASSERT_TRUE((*s)->append_event(7, 1, std::nullopt, "status", qm::proto::Value()).has_value());
  EXPECT_EQ((*s)->event_seq_floor(), 7u);
  ASSERT_TRUE((*s)->reserve_event_seqs(2000).has_value());
  EXPECT_EQ((*s)->event_seq_floor(), 2000u);
  s->reset();
  auto again = Store::open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->event_seq_floor(), 2000u);
  EXPECT_EQ((*again)->max_event_seq(), 7u);
}

TEST(StoreOpen, ScopeLists) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Leading, doubled and trailing commas produce empty pieces, and split_scopes drops them, so
  // ",,," gives no scopes at all.
  for (const auto& c : std::vector<Case>{{"", {}},
                                         {"read", {"read"}},
                                         {"read,chat,approve", {"read", "chat", "approve"}},
                                         {",read,,chat,", {"read", "chat"}},
                                         {",,,", {}}}) {
    EXPECT_EQ(split_scopes(c.text), c.words) << c.text;
  }
  EXPECT_EQ(join_scopes({}), "");
  EXPECT_EQ(join_scopes({"read", "chat"}), "read,chat");
}

TEST(StoreOpen, MetaSetReplaces) {
  TempDir t;
  auto s = Store::open(t / "hub.db");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->meta_get("owner_sub"), std::nullopt);
  // A second meta_set on the same key replaces the value; it does not fail and it does not add a
  // second row.
  ASSERT_TRUE((*s)->meta_set("owner_sub", "a").has_value());
  ASSERT_TRUE((*s)->meta_set("owner_sub", "b").has_value());
  EXPECT_EQ((*s)->meta_get("owner_sub"), "b");
}

}  // namespace
}  // namespace qm::hub
