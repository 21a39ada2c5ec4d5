// Statements kept prepared on a connection: each use starts afresh, and a kept statement holds
// nothing of the file between uses.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "db_access.hpp"
#include "qm-hub/store/sqlite.hpp"
#include "qm-hub/store/store.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::testing::TempDir;

int open_statements(const Db& db) {
  int n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db.get(), nullptr); st; st = sqlite3_next_stmt(db.get(), st)) ++n;
  return n;
}

TEST(StoreStatements, EachUseStartsAfreshAndNestedUsesDoNotShare) {
  TempDir t;
  auto db = Db::open_rw(t / "t.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3);").has_value());
  const char* sql = "SELECT v FROM n WHERE v >= ?1 ORDER BY v";

  {
    // Left after its first row; the next use must start from the top with its own binding.
    Stmt st(*db, sql);
    st.bind(1, int64_t{2});
    ASSERT_EQ(st.step(), Stmt::Step::Row);
    EXPECT_EQ(st.int64(0), 2);
  }
  std::vector<std::pair<int64_t, int64_t>> pairs;
  {
    Stmt outer(*db, sql);
    outer.bind(1, int64_t{1});
    while (outer.step() == Stmt::Step::Row) {
      // The same text while the first is still stepping.
      Stmt inner(*db, sql);
      inner.bind(1, outer.int64(0));
      while (inner.step() == Stmt::Step::Row) pairs.emplace_back(outer.int64(0), inner.int64(0));
    }
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}));

  // A failed run leaves the statement usable.
  ASSERT_TRUE(db->exec("CREATE UNIQUE INDEX n_v ON n (v);").has_value());
  for (int64_t v : {3, 4}) {
    Stmt ins(*db, "INSERT INTO n VALUES (?1)");
    ins.bind(1, v);
    EXPECT_EQ(ins.run().has_value(), v == 4);
  }

  // The kept ones stay few: one per text, plus none left over from the nested use.
  const int kept = open_statements(*db);
  // Only the statement cache is looked at here, not what the runs give.
  for (int i = 0; i < 100; ++i) (void)Stmt(*db, "SELECT COUNT(*) FROM n").run();
  EXPECT_EQ(open_statements(*db), kept + 1);
  // Texts past the bound still run, prepared for each use.
  for (int i = 0; i < 200; ++i) {
    Stmt st(*db, "SELECT " + std::to_string(i));
    ASSERT_EQ(st.step(), Stmt::Step::Row);
    EXPECT_EQ(st.int64(0), i);
  }
  EXPECT_LE(open_statements(*db), 64);
}

TEST(StoreStatements, AKeptReadHoldsNoSnapshotBetweenUses) {
  TempDir t;
  const std::string path = t / "hub.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->meta_set("k", "one").has_value());
  EXPECT_EQ((*store)->meta_get("k"), "one");
  // Another program changes the value; the store's next read must see it, and a checkpoint must
  // be able to take in every page (no reader of the store is left holding an old one).
  testing::raw_exec(path, "UPDATE meta SET value = 'two' WHERE key = 'k';");
  EXPECT_EQ((*store)->meta_get("k"), "two");
  EXPECT_EQ((*store)->events_since(0, 10)->size(), 0u);
  // Its first column is 1 when a reader kept it from finishing.
  EXPECT_EQ(testing::raw_int(path, "PRAGMA wal_checkpoint(TRUNCATE)"), 0);
}

}  // namespace
}  // namespace qm::hub
