/*
 * Tests AuditLog, an append-only log in a database file in which each entry's hash covers the
 * previous entry's hash and its own fields. Append cleans and cuts labels and long data strings,
 * reads the last hash, then writes the new row. verify recomputes the chain and reports either the
 * entry count or the first entry that fails. Database triggers reject UPDATE and DELETE, so
 * tampering tests drop the update trigger first. Other tests check list windows, that read-only
 * opening never creates files or directories, and chaining under concurrent appends while a
 * separate process verifies.
 */
#include "qm-hub/store/audit.hpp"

#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db_access.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using qm::testing::TempDir;

// Injected as the log's clock so timestamps, and with them the known hashes, come out the same on
// every run.
constexpr int64_t kNow = 1700000000000;

// Returns nullptr after a failed expectation when opening fails, so callers assert on the pointer.
std::unique_ptr<AuditLog> open_fixed(const std::string& path) {
  auto log = open_audit_log(path, [] { return kNow; });
  EXPECT_TRUE(log.has_value()) << (log ? "" : log.error());
  return log ? std::move(*log) : nullptr;
}

// Runs SQL through a connection of its own, as someone tampering with the file would.
void tamper(const std::string& path, const std::string& sql) { testing::raw_exec(path, sql); }

TEST(AuditLog, KnownHashesAndChain) {
  TempDir t;
  auto log = open_fixed(t / "hub/audit.db");
  ASSERT_TRUE(log);
  // The log file is created owner-only (0600) and the directory it needed is created as 0700.
  EXPECT_EQ(qm::testing::file_mode(t / "hub/audit.db"), 0600);
  EXPECT_EQ(qm::testing::file_mode(t / "hub"), 0700);

  auto first = log->append("start", "hub", "local", std::nullopt, Value(Object{}));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(first->ts, kNow);
  // A fixed known answer: any change to what the hash covers, or how it is encoded, changes it.
  EXPECT_EQ(first->hash, "bd86f7df50204643bcdf0706ebc41080c1ba3d2c857718b0406b58156a5dd4db");

  Value data(Object{{"mode", "ask"}, {"n", Value::Array{1, -2, 1.5}}});
  auto second = log->append("mode.set", "web:dev_1", "loopback", "c_abc", data);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, 2);
  // Its prev is the first entry's hash: the known answer is computed over that.
  EXPECT_EQ(second->hash, "a45b55c6da44189ac2b34bca9f43a318723ff35106d49d09695d0b5b56baf0f8");

  // list returns entries oldest first, equal to what append returned.
  auto listed = log->list(10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], *first);
  EXPECT_EQ(listed[1], *second);
  EXPECT_EQ(log->count(), 2);
  // verify returns the number of entries it checked.
  EXPECT_EQ(log->verify(), 2);
}

TEST(AuditLog, LabelsAreCleanedAndCut) {
  TempDir t;
  auto log = open_fixed(t / "audit.db");
  ASSERT_TRUE(log);
  const std::string k60(60, 'k');
  struct Case {
    std::string kind, actor, channel;
    std::string want_kind, want_actor, want_channel;
  };
  // Limits are 60, 80 and 40 characters for kind, actor and channel; longer labels keep one less
  // than the limit plus an ellipsis. In the last case 61 'e' plus "é" is 62 characters, so it
  // becomes 59 'e' and "…", while "€€" is six bytes but two characters and is kept, so the limits
  // count characters.
  const std::vector<Case> cases = {
      {k60, std::string(80, 'a'), std::string(40, 'c'), k60, std::string(80, 'a'), std::string(40, 'c')},
      {k60 + "x", std::string(81, 'a'), std::string(41, 'c'), std::string(59, 'k') + "\u2026",
       std::string(79, 'a') + "\u2026", std::string(39, 'c') + "\u2026"},
      // Control characters would let a label fake the line structure of the hash input.
      {"pair\nfake", "bob\r\n1\t", "tg\x7f\u0085", "pairfake", "bob1", "tg"},
      {std::string(61, 'e') + "\u00e9", "\u20ac\u20ac", "x", std::string(59, 'e') + "\u2026", "\u20ac\u20ac", "x"},
  };
  for (const auto& c : cases) {
    auto e = log->append(c.kind, c.actor, c.channel, std::nullopt, Value());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, c.want_kind);
    EXPECT_EQ(e->actor, c.want_actor);
    EXPECT_EQ(e->channel, c.want_channel);
  }
  // Every entry verifies, so the cleaned labels are what got hashed.
  EXPECT_EQ(log->verify(), static_cast<int64_t>(cases.size()));
}

TEST(AuditLog, LongDataStringsAreCut) {
  const std::string a8192(8192, 'a');
  // Data strings are limited to 8192 bytes; one byte over keeps 8192 and reports "[1 bytes cut]".
  EXPECT_EQ(truncate_audit_value(Value(a8192)), Value(a8192));
  EXPECT_EQ(truncate_audit_value(Value(a8192 + "b")), Value(a8192 + "\u2026 [1 bytes cut]"));
  // A 3-byte character straddling byte 8192 is dropped whole and counted.
  std::string straddle = std::string(8191, 'a') + "\u20ac" + "zz";
  // The string is 8196 bytes; "€" would end at byte 8194, past the limit, so 8191 bytes are kept
  // and 5 are counted as cut.
  EXPECT_EQ(truncate_audit_value(Value(straddle)), Value(std::string(8191, 'a') + "\u2026 [5 bytes cut]"));
  // Object keys are not cut, arrays are walked into, and numbers, booleans and null pass
  // unchanged.
  Value nested(Object{{std::string(9000, 'k'), Value::Array{Value(a8192 + "xy"), 7, true, nullptr}}});
  Value want(Object{{std::string(9000, 'k'), Value::Array{Value(a8192 + "\u2026 [2 bytes cut]"), 7, true, nullptr}}});
  EXPECT_EQ(truncate_audit_value(nested), want);

  TempDir t;
  auto log = open_fixed(t / "audit.db");
  auto e = log->append("k", "a", "c", std::nullopt, nested);
  ASSERT_TRUE(e.has_value());
  // The stored and listed data are the cut form, not the input.
  EXPECT_EQ(e->data, want);
  EXPECT_EQ(log->list(1).at(0).data, want);
}

TEST(AuditLog, ListWindows) {
  TempDir t;
  auto log = open_fixed(t / "audit.db");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(log->append("k", "a", "c", std::nullopt, Value(i)).has_value());
  auto ids = [](const std::vector<AuditEntry>& es) {
    std::vector<int64_t> out;
    for (auto& e : es) out.push_back(e.id);
    return out;
  };
  // The newest entries come back in ascending id order; a second argument of 0 behaves like none.
  EXPECT_EQ(ids(log->list(3)), (std::vector<int64_t>{8, 9, 10}));
  EXPECT_EQ(ids(log->list(3, 0)), (std::vector<int64_t>{8, 9, 10}));
  // The second argument keeps only ids above it, so after 9 only 10 remains, and after 2 the eight
  // ids 3 to 10.
  EXPECT_EQ(ids(log->list(3, 9)), (std::vector<int64_t>{10}));
  EXPECT_EQ(ids(log->list(0)), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(log->list(500, 2)).size(), 8u);
}

TEST(AuditLog, AppendOnlyAndTamperingIsFoundAtItsRow) {
  TempDir t;
  std::string path = t / "audit.db";
  {
    auto log = open_fixed(path);
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(log->append("k", "a", "c", i % 2 ? std::optional<std::string>("c_1") : std::nullopt,
                              Value(Object{{"i", i}}))
                      .has_value());
  }
  {
    // The triggers reject both statements with an error mentioning "the audit log is append-only",
    // and the refused writes leave all five entries verifying.
    for (const char* sql : {"UPDATE audit SET kind = 'x' WHERE id = 2", "DELETE FROM audit WHERE id = 5"}) {
      auto r = testing::with_db(path, [&](const Db& db) { return const_cast<Db&>(db).exec(sql); });
      ASSERT_FALSE(r.has_value()) << sql;
      EXPECT_NE(r.error().find("the audit log is append-only"), std::string::npos) << r.error();
    }
  }
  ASSERT_EQ((*open_audit_log_read_only(path))->verify(), 5);

  struct Tamper {
    const char* column;
    const char* value;
  };
  const std::vector<Tamper> tampers = {{"ts", "ts + 1"},         {"kind", "'y'"},       {"actor", "'y'"},
                                       {"channel", "'y'"},      {"conversation", "'c_2'"}, {"data", "'{\"i\":9}'"},
                                       {"prev", "'genesis'"},   {"hash", "'00'"}};
  // Rows 2 and 5: one in the middle of the chain and the last one.
  for (int row = 2; row <= 5; row += 3) {
    for (const auto& tm : tampers) {
      SCOPED_TRACE(std::string(tm.column) + " of row " + std::to_string(row));
      // Each tamper works on its own copy of the file, so changes never pile up between cases.
      TempDir copy;
      std::string p2 = copy / "audit.db";
      qm::testing::write_file(p2, qm::testing::read_file(path), 0600);
      std::string sql = std::string("DROP TRIGGER audit_no_update; UPDATE audit SET ") + tm.column + " = " +
                        tm.value + " WHERE id = " + std::to_string(row) + ";";
      tamper(p2, sql);
      auto log = open_audit_log_read_only(p2);
      ASSERT_TRUE(log.has_value());
      auto v = (*log)->verify();
      ASSERT_FALSE(v.has_value());
      // The failure is reported at the tampered row itself, not at a later row whose prev no
      // longer matches.
      EXPECT_EQ(v.error(), "the audit log does not verify at entry " + std::to_string(row));
    }
  }

  // A log whose first prev is some other text still verifies when every hash matches.
  TempDir other;
  std::string p3 = other / "audit.db";
  auto log = open_fixed(p3);
  ASSERT_TRUE(log->append("k", "a", "c", std::nullopt, Value()).has_value());
  // The arguments are prev, id, timestamp, kind, actor, channel, conversation and the data as JSON
  // text; an empty Value is the text "null".
  std::string h = audit_entry_hash("elsewhere", 1, kNow, "k", "a", "c", std::nullopt, "null");
  tamper(p3, "DROP TRIGGER audit_no_update; UPDATE audit SET prev = 'elsewhere', hash = '" + h + "';");
  EXPECT_EQ(log->verify(), 1);
}

// The stored last hash is replaced by a blob that is not text, so append must fail with an "audit:
// " error and add no row.
TEST(AuditLog, FailedLastHashReadFailsTheAppend) {
  TempDir t;
  std::string path = t / "audit.db";
  auto log = open_fixed(path);
  ASSERT_TRUE(log->append("k", "a", "c", std::nullopt, Value()).has_value());
  // A last hash that cannot be read as text must not start a new chain mid-log.
  tamper(path, "DROP TRIGGER audit_no_update; UPDATE audit SET hash = X'3432';");
  auto r = log->append("k", "a", "c", std::nullopt, Value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("audit: ", 0), 0u) << r.error();
  EXPECT_EQ(log->count(), 1);
}

TEST(AuditLog, VerifyNeverCreatesALog) {
  TempDir t;
  // Verifying a missing directory fails with the OS error and creates nothing; a file_mode of -1
  // is checked for the directory.
  auto missing = verify_audit(t / "hub");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "audit: cannot open " + (t / "hub/audit.db") + ": No such file or directory (os error 2)");
  EXPECT_EQ(qm::testing::file_mode(t / "hub"), -1);
  {
    auto log = open_fixed(t / "hub/audit.db");
    ASSERT_TRUE(log->append("start", "hub", "local", std::nullopt, Value()).has_value());
  }
  EXPECT_EQ(verify_audit(t / "hub"), "the audit log verifies: 1 entries, unbroken");

  auto r = open_audit_log_read_only(t / "missing/audit.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("audit: ", 0), 0u);
  EXPECT_EQ(qm::testing::file_mode(t / "missing"), -1);
  // A log with no entries verifies as 0.
  auto empty = open_fixed(t / "audit.db");
  EXPECT_EQ(empty->verify(), 0);
}

TEST(AuditLog, ConcurrentAppendsChainWhileAnotherProcessVerifies) {
  TempDir t;
  std::string path = t / "audit.db";
  // Opened with its default clock, unlike the other tests.
  auto log = open_audit_log(path);
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE((*log)->append("start", "hub", "local", std::nullopt, Value()).has_value());

  // A fresh process, not a fork of this threaded one, verifies while the appends run.
  ASSERT_EQ(::access(QM_AUDIT_VERIFIER, X_OK), 0)
      << "the verifier helper " << QM_AUDIT_VERIFIER << " is missing: build the target qm_hub_audit_verifier";
  // The helper gets the log path and "20" as its arguments.
  pid_t verifier = qm::testing::spawn({QM_AUDIT_VERIFIER, path, "20"});
  ASSERT_GT(verifier, 0) << "cannot start " << QM_AUDIT_VERIFIER;

  std::vector<std::thread> writers;
  std::mutex ids_mu;
  std::set<int64_t> ids;
  // Eight writers append 50 entries each, 400 in all, to the one log.
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        auto e = (*log)->append("k", "w" + std::to_string(w), "c", std::nullopt, Value(i));
        ASSERT_TRUE(e.has_value());
        std::lock_guard lock(ids_mu);
        ids.insert(e->id);
      }
    });
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(qm::testing::reap_child(verifier), 0);
  // With the start entry as id 1, 400 distinct ids running from 2 to 401 must be exactly 2 through
  // 401, so no id was skipped or reused.
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_EQ(*ids.begin(), 2);
  EXPECT_EQ(*ids.rbegin(), 401);
  // The whole chain, 401 entries, still verifies after the concurrent appends.
  EXPECT_EQ((*log)->verify(), 401);
}

}  // namespace
}  // namespace qm::hub
