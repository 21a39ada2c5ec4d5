// Audit appends and event inserts per second on real WAL files, each beside a baseline that
// inserts the same rows through one prepared statement with no hashing and no locking.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-proto/json_writer.hpp"
#include "bench_dir.hpp"

namespace {

using qm::proto::Object;
using qm::proto::Value;

Value sample_data(int64_t i) {
  return Value(Object{{"conversation", "c_abcdefgh"}, {"tool", "Bash"}, {"n", i}, {"summary", "ran ls -la in the repo"}});
}

void BM_AuditAppend(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  auto log = qm::hub::open_audit_log(d.path + "/audit.db");
  int64_t i = 0;
  for (auto _ : state) {
    auto e = (*log)->append("tool.allowed", "web:d_12345678", "loopback", "c_abcdefgh", sample_data(i++));
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same columns, one prepared statement, no hashing, no lookups of the previous row.
void BM_AuditBaseline(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  sqlite3* db = nullptr;
  sqlite3_open((d.path + "/audit.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE audit (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT "
               "NULL, kind TEXT NOT NULL, actor TEXT NOT NULL, channel TEXT NOT NULL, conversation TEXT, data TEXT "
               "NOT NULL, prev TEXT NOT NULL, hash TEXT NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO audit(id, ts, kind, actor, channel, conversation, data, prev, hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                     -1, &st, nullptr);
  const std::string hash(64, 'a');
  int64_t i = 0;
  for (auto _ : state) {
    std::string data = qm::proto::to_json(sample_data(i));
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, ++i);
    sqlite3_bind_int64(st, 2, 1700000000000 + i);
    sqlite3_bind_text(st, 3, "tool.allowed", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "web:d_12345678", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "loopback", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, "c_abcdefgh", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, data.c_str(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, hash.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 9, hash.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_EventAppend(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  auto store = qm::hub::Store::open(d.path + "/hub.db");
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto r = (*store)->append_event(seq, 1700000000000 + seq, std::string("c_abcdefgh"), "message.out",
                                    sample_data(static_cast<int64_t>(seq)));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EventBaseline(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  sqlite3* db = nullptr;
  sqlite3_open((d.path + "/hub.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE events (seq INTEGER PRIMARY KEY, "
               "ts INTEGER NOT NULL, conversation TEXT, kind TEXT NOT NULL, data TEXT NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events(seq, ts, conversation, kind, data) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st,
                     nullptr);
  int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    std::string data = qm::proto::to_json(sample_data(seq));
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, seq);
    sqlite3_bind_int64(st, 2, 1700000000000 + seq);
    sqlite3_bind_text(st, 3, "c_abcdefgh", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "message.out", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, data.c_str(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AuditAppend)->Iterations(20000);
BENCHMARK(BM_AuditBaseline)->Iterations(20000);
BENCHMARK(BM_EventAppend)->Iterations(20000);
BENCHMARK(BM_EventBaseline)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
