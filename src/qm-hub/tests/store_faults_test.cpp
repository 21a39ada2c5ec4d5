// The hub database and the audit log on a disk that fails: a write that finds the disk full, a
// write or sync that fails with EIO, a read that fails. What could not be kept must leave no
// trace, and once the disk recovers the files go on as if the failed call had never been made.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "db_access.hpp"
#include "faulty_vfs.hpp"
#include "hub_fixture.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/util/encoding.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using qm::testing::TempDir;
using testing::DiskFault;
using testing::DiskOp;
using testing::FaultyDisk;

constexpr int64_t kNow = 1700000000000;

struct Fault {
  const char* name;
  DiskOp op;
  DiskFault fault;
  int skip;  // calls let through before the failing one
  std::string text;
};

const std::string kFull = "database or disk is full";
const std::string kIo = "disk I/O error";

// Every way a commit can meet a failing disk: the first write, a write after the first (a commit
// cut short half way through its pages), the sync that ends it.
const std::vector<Fault> kWriteFaults = {
    {"first write, disk full", DiskOp::write, DiskFault::no_space, 0, kFull},
    {"first write, EIO", DiskOp::write, DiskFault::io, 0, kIo},
    {"second write, disk full", DiskOp::write, DiskFault::no_space, 1, kFull},
    {"second write, EIO", DiskOp::write, DiskFault::io, 1, kIo},
};

void expect_whole_chain(const std::string& path, int64_t entries) {
  auto reader = open_audit_log_read_only(path);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ((*reader)->verify(), entries);
  EXPECT_EQ(testing::raw_int(path, "SELECT MIN(id) = 1 AND MAX(id) = COUNT(*) FROM audit"), 1);
}

Value event_data(uint64_t seq) { return Value(Object{{"n", seq}, {"pad", std::string(3000, 'x')}}); }

TEST(StoreFaults, AnEventThatCannotBeKeptLeavesNoRowAndItsNumberFree) {
  auto& disk = FaultyDisk::install();
  for (const auto& f : kWriteFaults) {
    SCOPED_TRACE(f.name);
    TempDir t;
    const std::string path = t / "hub.db";
    {
      auto store = Store::open(path);
      ASSERT_TRUE(store.has_value()) << store.error();
      ASSERT_TRUE((*store)->append_event(1, 10, std::nullopt, "status", event_data(1)).has_value());

      const int64_t failed_before = disk.failed(f.op);
      disk.fail(f.op, path, f.fault, 1, f.skip);
      auto r = (*store)->append_event(2, 20, std::string("c_1"), "status", event_data(2));
      disk.heal();
      ASSERT_EQ(disk.failed(f.op), failed_before + 1) << "the fault was never met";
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "database: " + f.text);

      EXPECT_EQ((*store)->max_event_seq(), 1u);
      EXPECT_EQ(testing::raw_int(path, "SELECT COUNT(*) FROM events"), 1);
      // The number was not taken: the event can be kept once the disk has room again.
      ASSERT_TRUE((*store)->append_event(2, 20, std::string("c_1"), "status", event_data(2)).has_value());
      ASSERT_TRUE((*store)->append_event(3, 30, std::nullopt, "status", event_data(3)).has_value());
    }
    // What the next start finds.
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value()) << store.error();
    auto events = (*store)->events_since(0, 100);
    ASSERT_TRUE(events.has_value()) << events.error();
    ASSERT_EQ(events->size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*events)[i].seq, i + 1);
      EXPECT_EQ((*events)[i].data, event_data(i + 1));
    }
    EXPECT_EQ((*events)[1].conversation, "c_1");
  }
}

// A first start that meets a failing write or sync at any point of making the files leaves files
// the next start opens whole.
TEST(StoreFaults, AFirstOpenCutShortAtAnyWriteOpensWholeLater) {
  auto& disk = FaultyDisk::install();
  for (auto [name, op] : {std::pair{"hub.db", DiskOp::write}, std::pair{"hub.db", DiskOp::sync},
                          std::pair{"audit.db", DiskOp::write}, std::pair{"audit.db", DiskOp::sync}}) {
    bool reached_the_end = false;
    for (int skip = 0; skip < 60 && !reached_the_end; ++skip) {
      SCOPED_TRACE(fmt::format("{}, {} let through: {}", name, op == DiskOp::write ? "writes" : "syncs", skip));
      TempDir t;
      const std::string path = t / name;
      const bool hub_db = name == std::string("hub.db");
      // What was opened stays open until the disk has recovered: closing writes too.
      auto open = [&]() -> qm::base::Result<std::shared_ptr<void>> {
        if (hub_db) {
          auto store = Store::open(path);
          if (!store) return qm::base::fail(store.error());
          return std::shared_ptr<void>(*store);
        }
        auto log = open_audit_log(path);
        if (!log) return qm::base::fail(log.error());
        if (auto e = (*log)->append("start", "hub", "local", std::nullopt, Value()); !e) return qm::base::fail(e.error());
        return std::shared_ptr<void>(std::move(*log));
      };
      const int64_t failed_before = disk.failed(op);
      disk.fail(op, path, DiskFault::io, 1, skip);
      std::optional<qm::base::Result<std::shared_ptr<void>>> first = open();
      const bool met = disk.failed(op) > failed_before;
      disk.heal();
      const std::string error = *first ? "" : first->error();
      first.reset();
      if (!met) {
        reached_the_end = true;  // every write of a first start went through
        EXPECT_EQ(error, "");
        continue;
      }
      ASSERT_NE(error, "") << "a failed write was reported as a good start";
      EXPECT_NE(error.find(kIo), std::string::npos) << error;

      ASSERT_TRUE(open().has_value());
      if (hub_db) {
        EXPECT_EQ(testing::raw_int(path, "PRAGMA user_version"), kHubDbVersion);
        EXPECT_EQ(testing::raw_text(path, "SELECT value FROM meta WHERE key = 'epoch'").size(), 12u);
        EXPECT_EQ(testing::raw_text(path, "PRAGMA journal_mode"), "wal");
      } else {
        expect_whole_chain(path, 1);
      }
    }
    EXPECT_TRUE(reached_the_end) << name << ": a first start still met the fault after 60 calls";
  }
}

TEST(StoreFaults, UnreadableDiskFailsTheOpenAndTheReplayWhole) {
  auto& disk = FaultyDisk::install();
  TempDir t;
  const std::string path = t / "hub.db";
  constexpr uint64_t kEvents = 200;  // spread over many pages, so a replay reads the disk often
  {
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value());
    for (uint64_t seq = 1; seq <= kEvents; ++seq)
      ASSERT_TRUE((*store)->append_event(seq, seq, std::nullopt, "status", event_data(seq)).has_value());
  }

  disk.fail(DiskOp::read, path, DiskFault::io, FaultyDisk::kUntilHealed);
  auto refused = Store::open(path);
  ASSERT_FALSE(refused.has_value());
  // SQLite reads the file's header as it opens it.
  EXPECT_EQ(refused.error(), path + ": " + kIo);
  disk.heal();

  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  // The open has read what it needs; the replay fails part way through its pages.
  disk.fail(DiskOp::read, path, DiskFault::io, FaultyDisk::kUntilHealed, 3);
  auto part = (*store)->events_since(0, kEvents);
  disk.heal();
  ASSERT_FALSE(part.has_value()) << "a replay cut short by the disk came back as " << part->size() << " events";
  EXPECT_EQ(part.error(), "database: " + kIo);

  auto whole = (*store)->events_since(0, kEvents);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->size(), kEvents);
}

TEST(StoreFaults, ADeviceRowThatCannotBeStored) {
  auto& disk = FaultyDisk::install();
  for (const auto& f : kWriteFaults) {
    SCOPED_TRACE(f.name);
    TempDir t;
    const std::string path = t / "hub.db";
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value());
    StoredDevice phone{"d_phone", "phone", std::string(65, '\x04'), std::nullopt, {"read", "chat"}, "phone", 5, 5,
                       std::nullopt};
    disk.fail(f.op, path, f.fault, 1, f.skip);
    auto r = (*store)->insert_device(phone);
    disk.heal();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "database: " + f.text);
    EXPECT_EQ((*store)->get_device("d_phone"), std::nullopt);
    EXPECT_TRUE((*store)->list_devices().empty());

    // The same device pairs once the disk recovers, and so does the next one.
    ASSERT_TRUE((*store)->insert_device(phone).has_value());
    StoredDevice laptop = phone;
    laptop.id = "d_laptop";
    ASSERT_TRUE((*store)->insert_device(laptop).has_value());
    EXPECT_EQ((*store)->get_device("d_phone"), phone);
    EXPECT_EQ((*store)->list_devices().size(), 2u);
  }
}

// The audit log's commits end with a sync, so a failed sync is one more way to fail an append.
std::vector<Fault> audit_faults() {
  auto out = kWriteFaults;
  out.push_back({"sync, EIO", DiskOp::sync, DiskFault::io, 0, kIo});
  return out;
}

TEST(AuditFaults, AFailedAppendLeavesNoTraceAndTheChainGoesOn) {
  auto& disk = FaultyDisk::install();
  for (const auto& f : audit_faults()) {
    for (int failing : {1, 3}) {
      SCOPED_TRACE(std::string(f.name) + ", appends failing: " + std::to_string(failing));
      TempDir t;
      const std::string path = t / "audit.db";
      auto log = open_audit_log(path, [] { return kNow; });
      ASSERT_TRUE(log.has_value()) << log.error();
      AuditEntry last;
      for (int i = 0; i < 3; ++i) {
        auto e = (*log)->append("start", "hub", "local", std::nullopt, Value(i));
        ASSERT_TRUE(e.has_value()) << e.error();
        last = *e;
      }

      // The first failing append meets the fault; the disk then stays broken for the rest.
      disk.fail(f.op, path, f.fault, 1, f.skip);
      for (int i = 0; i < failing; ++i) {
        if (i == 1) disk.fail(f.op, path, f.fault, FaultyDisk::kUntilHealed);
        auto r = (*log)->append("mode.set", "web:d_1", "loopback", "c_1", Value(Object{{"try", i}}));
        ASSERT_FALSE(r.has_value()) << "append " << i << " stored entry " << r->id << " on a failing disk";
        EXPECT_EQ(r.error(), "audit: " + f.text);
      }
      disk.heal();
      EXPECT_EQ((*log)->count(), 3);
      expect_whole_chain(path, 3);

      // Appends resume at the next number, chained to the last entry that was kept.
      auto next = (*log)->append("mode.set", "web:d_1", "loopback", "c_1", Value(Object{{"mode", "ask"}}));
      ASSERT_TRUE(next.has_value()) << next.error();
      EXPECT_EQ(next->id, 4);
      EXPECT_EQ(next->hash, audit_entry_hash(last.hash, 4, kNow, "mode.set", "web:d_1", "loopback", "c_1",
                                             R"({"mode":"ask"})"));
      auto after = (*log)->append("stop", "hub", "local", std::nullopt, Value());
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->id, 5);
      EXPECT_EQ((*log)->list(2), (std::vector<AuditEntry>{*next, *after}));
      EXPECT_EQ((*log)->verify(), 5);
      log->reset();
      // And the next start finds the same five.
      expect_whole_chain(path, 5);
    }
  }
}

TEST(AuditFaults, AFailedAppendIsGoneAfterARestartWithoutRecovery) {
  auto& disk = FaultyDisk::install();
  for (const auto& f : audit_faults()) {
    SCOPED_TRACE(f.name);
    TempDir t;
    const std::string path = t / "audit.db";
    {
      auto log = open_audit_log(path, [] { return kNow; });
      ASSERT_TRUE(log.has_value());
      ASSERT_TRUE((*log)->append("start", "hub", "local", std::nullopt, Value()).has_value());
      disk.fail(f.op, path, f.fault, FaultyDisk::kUntilHealed, f.skip);
      EXPECT_FALSE((*log)->append("mode.set", "hub", "local", std::nullopt, Value()).has_value());
      disk.heal();
    }
    // The hub stopped before the disk came back; the new one numbers on from what was kept.
    auto log = open_audit_log(path, [] { return kNow; });
    ASSERT_TRUE(log.has_value()) << log.error();
    EXPECT_EQ((*log)->count(), 1);
    auto next = (*log)->append("start", "hub", "local", std::nullopt, Value());
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->id, 2);
    EXPECT_EQ((*log)->verify(), 2);
  }
}

// The hub dies right after an append failed, before anything was closed: the next start recovers
// the log from its files. A failed sync leaves the outcome open (the entry may have reached the
// disk whole); either way the chain verifies and numbering goes on from what is there.
TEST(AuditFaults, AHubKilledAfterAFailedAppendLeavesAChainThatVerifies) {
  FaultyDisk::install();
  for (const auto& f : audit_faults()) {
    SCOPED_TRACE(f.name);
    TempDir t;
    const std::string path = t / "audit.db";
    int code = qm::testing::run_in_child([&] {
      auto log = open_audit_log(path, [] { return kNow; });
      if (!log) return 1;
      // Never closed: the process ends as a killed one would.
      AuditLog* open = log->release();
      for (int i = 0; i < 2; ++i)
        if (!open->append("start", "hub", "local", std::nullopt, Value(i))) return 2;
      FaultyDisk::install().fail(f.op, path, f.fault, FaultyDisk::kUntilHealed, f.skip);
      return open->append("mode.set", "hub", "local", std::nullopt, Value()) ? 3 : 0;
    });
    ASSERT_EQ(code, 0) << "the child failed before the fault, or its append succeeded";

    auto log = open_audit_log(path, [] { return kNow; });
    ASSERT_TRUE(log.has_value()) << log.error();
    auto walked = (*log)->verify();
    ASSERT_TRUE(walked.has_value()) << walked.error();
    if (f.op == DiskOp::write) {
      EXPECT_EQ(*walked, 2) << "an entry cut short by a failed write came back";
    }
    EXPECT_GE(*walked, 2);
    EXPECT_LE(*walked, 3);
    auto last = (*log)->list(1);
    ASSERT_EQ(last.size(), 1u);
    auto next = (*log)->append("start", "hub", "local", std::nullopt, Value());
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->id, *walked + 1);
    EXPECT_EQ(next->hash, audit_entry_hash(last[0].hash, next->id, kNow, "start", "hub", "local", std::nullopt, "null"));
    expect_whole_chain(path, *walked + 1);
  }
}

TEST(AuditFaults, AnUnreadableLogFailsTheVerifyUntilTheDiskRecovers) {
  auto& disk = FaultyDisk::install();
  TempDir t;
  const std::string path = t / "hub/audit.db";
  {
    auto log = open_audit_log(path, [] { return kNow; });
    ASSERT_TRUE(log.has_value());
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE((*log)->append("k", "a", "c", std::nullopt, Value(std::string(2000, 'x'))).has_value());
  }
  disk.fail(DiskOp::read, path, DiskFault::io, FaultyDisk::kUntilHealed);
  auto refused = verify_audit(t / "hub");
  disk.heal();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "audit: " + kIo);
  EXPECT_EQ(verify_audit(t / "hub"), "the audit log verifies: 50 entries, unbroken");

  // An append that cannot read the newest entry stores nothing, and the next one links to it.
  auto log = open_audit_log(path, [] { return kNow; });
  ASSERT_TRUE(log.has_value());
  disk.fail(DiskOp::read, path, DiskFault::io, FaultyDisk::kUntilHealed);
  auto r = (*log)->append("k", "a", "c", std::nullopt, Value());
  disk.heal();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "audit: " + kIo);
  auto next = (*log)->append("k", "a", "c", std::nullopt, Value());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->id, 51);
  expect_whole_chain(path, 51);
}

// Through the hub: the event is still sent, the failure is logged, and the numbering goes on.
TEST(HubStoreFaults, AnEventThatCannotBeKeptIsStillSentAndLogged) {
  auto& disk = FaultyDisk::install();
  testing::HubFixture f;
  auto hub = f.make();
  ASSERT_TRUE(hub);
  auto events = hub->events().subscribe();
  const uint64_t first = hub->emit_event(std::nullopt, "status", Value(Object{{"what", "a"}}), true);

  disk.fail(DiskOp::write, f.db_path(), DiskFault::no_space, FaultyDisk::kUntilHealed);
  const uint64_t lost = hub->emit_event(std::string("c_1"), "status", Value(Object{{"what", "b"}}), true);
  disk.heal();
  const uint64_t kept = hub->emit_event(std::nullopt, "status", Value(Object{{"what", "c"}}), true);
  EXPECT_EQ(lost, first + 1);
  EXPECT_EQ(kept, first + 2);

  std::vector<uint64_t> sent;
  while (auto e = events.try_receive()) sent.push_back(e->seq);
  EXPECT_EQ(sent, (std::vector<uint64_t>{first, lost, kept}));
  auto logged = f.logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      fmt::format("qm_hub::hub hub: cannot keep event {} (status): database: {}", lost, kFull)),
            logged.end());

  auto stored = Store::open(f.db_path());
  ASSERT_TRUE(stored.has_value());
  auto rows = (*stored)->events_since(0, 100);
  ASSERT_TRUE(rows.has_value());
  std::vector<uint64_t> seqs;
  for (const auto& e : *rows) seqs.push_back(e.seq);
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), lost), 0);
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), kept), 1);
}

TEST(HubStoreFaults, APairingWhoseDeviceCannotBeStoredFailsAndTheNextWorks) {
  auto& disk = FaultyDisk::install();
  testing::HubFixture f;
  auto hub = f.make();
  ASSERT_TRUE(hub);
  BoxKey key = generate_box_key();
  auto request = [&] {
    qm::proto::PairFields req;
    req.code = hub->pairing_codes().issue(PairingCodeKind::device(), {"read", "chat"}, testing::kClock).code;
    req.name = "phone";
    req.public_key = base64url_encode(key.public_key());
    return req;
  };

  disk.fail(DiskOp::write, f.db_path(), DiskFault::io, FaultyDisk::kUntilHealed);
  auto failed = hub->pair_device(request(), qm::proto::Via::loopback);
  disk.heal();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (PairError{PairError::Kind::internal, 0, "database: " + kIo}));
  EXPECT_EQ(testing::raw_int(f.db_path(), "SELECT COUNT(*) FROM devices"), 0);
  for (const auto& e : f.audited()) EXPECT_NE(e.kind, "pair.device");

  auto paired = hub->pair_device(request(), qm::proto::Via::loopback);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->scope, (std::vector<std::string>{"read", "chat"}));
  auto stored = hub->store().get_device(paired->device);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->public_key, key.public_key());
  EXPECT_EQ(testing::raw_int(f.db_path(), "SELECT COUNT(*) FROM devices"), 1);
}

}  // namespace
}  // namespace qm::hub
