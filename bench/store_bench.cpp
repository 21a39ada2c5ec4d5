// Audit appends and event inserts on real WAL files, by wall time beside CPU time: a commit waits
// for its sync, and CPU time alone hides that wait. Each is set beside a baseline that inserts the
// same rows through one prepared statement with no hashing, no lookups and no locking; the audit
// append is also compared with such raw inserts into the same table of the same file, in
// alternating rounds so that a busy moment of the machine falls on both alike.

#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-proto/json_writer.hpp"
#include "rounds.hpp"

namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr const char* kAuditInsert =
    "INSERT INTO audit(id, ts, kind, actor, channel, conversation, data, prev, hash) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9)";

Value sample_data(int64_t i) {
  return Value(Object{{"conversation", "c_abcdefgh"}, {"tool", "Bash"}, {"n", i}, {"summary", "ran ls -la in the repo"}});
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Raw inserts of audit rows through one statement prepared once, on a connection of their own.
class RawAuditInserts {
 public:
  explicit RawAuditInserts(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_prepare_v2(db_, kAuditInsert, -1, &insert_, nullptr);
  }
  ~RawAuditInserts() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  RawAuditInserts(const RawAuditInserts&) = delete;
  RawAuditInserts& operator=(const RawAuditInserts&) = delete;

  // Numbers on from the newest row, which the audit log may have added since the last call.
  void catch_up() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(id), 0) FROM audit", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) id_ = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }

  bool insert(int64_t i) {
    // The same work the append does to its data before storing it.
    std::string data = qm::proto::to_json(sample_data(i));
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, ++id_);
    sqlite3_bind_int64(insert_, 2, 1700000000000 + i);
    sqlite3_bind_text(insert_, 3, "tool.allowed", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, "web:d_12345678", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 5, "loopback", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 6, "c_abcdefgh", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 7, data.c_str(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 8, hash_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 9, hash_.c_str(), -1, SQLITE_STATIC);
    return sqlite3_step(insert_) == SQLITE_DONE;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  int64_t id_ = 0;
  const std::string hash_ = std::string(64, 'a');
};

std::unique_ptr<qm::hub::AuditLog> open_log(benchmark::State& state, const std::string& path) {
  auto log = qm::hub::open_audit_log(path);
  if (!log) state.SkipWithError(log.error().c_str());
  return log ? std::move(*log) : nullptr;
}

bool append(qm::hub::AuditLog& log, int64_t i) {
  return log.append("tool.allowed", "web:d_12345678", "loopback", "c_abcdefgh", sample_data(i)).has_value();
}

void BM_AuditAppend(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  auto log = open_log(state, d.path + "/audit.db");
  if (!log) return;
  int64_t i = 0;
  for (auto _ : state)
    if (!append(*log, i++)) state.SkipWithError("an append failed");
  state.SetItemsProcessed(state.iterations());
}

// The same rows into a file made by the audit log (same table, triggers, journal and sync).
void BM_AuditBaseline(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  const std::string path = d.path + "/audit.db";
  if (!open_log(state, path)) return;
  RawAuditInserts raw(path);
  int64_t i = 0;
  for (auto _ : state)
    if (!raw.insert(i++)) state.SkipWithError("an insert failed");
  state.SetItemsProcessed(state.iterations());
}

// Rounds of appends and of raw inserts in turn, into one table of one file; the figures are per
// row, summed over all rounds, and the ratio is the audit append's wall time over the raw one's.
void BM_AuditAppendVsRawInsert(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  const std::string path = d.path + "/audit.db";
  auto log = open_log(state, path);
  if (!log) return;
  RawAuditInserts raw(path);
  const int rounds = static_cast<int>(state.range(0));
  const int per_round = static_cast<int>(state.range(1));
  double audit_wall = 0, audit_cpu = 0, raw_wall = 0, raw_cpu = 0;
  std::vector<double> ratios;
  int64_t i = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double w = wall_seconds(), c = thread_cpu_seconds();
      for (int k = 0; k < per_round; ++k)
        if (!append(*log, i++)) state.SkipWithError("an append failed");
      const double aw = wall_seconds() - w;
      audit_wall += aw;
      audit_cpu += thread_cpu_seconds() - c;

      raw.catch_up();
      w = wall_seconds();
      c = thread_cpu_seconds();
      for (int k = 0; k < per_round; ++k)
        if (!raw.insert(i++)) state.SkipWithError("an insert failed");
      const double rw = wall_seconds() - w;
      raw_wall += rw;
      raw_cpu += thread_cpu_seconds() - c;
      ratios.push_back(aw / rw);
    }
  }
  const double rows = static_cast<double>(state.iterations()) * rounds * per_round;
  std::sort(ratios.begin(), ratios.end());
  state.counters["audit_wall_us"] = audit_wall / rows * 1e6;
  state.counters["audit_cpu_us"] = audit_cpu / rows * 1e6;
  state.counters["raw_wall_us"] = raw_wall / rows * 1e6;
  state.counters["raw_cpu_us"] = raw_cpu / rows * 1e6;
  state.counters["wall_ratio"] = audit_wall / raw_wall;
  state.counters["median_round_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

void BM_EventAppend(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  auto store = qm::hub::Store::open(d.path + "/hub.db");
  if (!store) return state.SkipWithError(store.error().c_str());
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto r = (*store)->append_event(seq, 1700000000000 + seq, std::string("c_abcdefgh"), "message.out",
                                    sample_data(static_cast<int64_t>(seq)));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same rows into a file made by the store (same schema, journal and sync).
void BM_EventBaseline(benchmark::State& state) {
  BenchDir d{"qm-bench"};
  const std::string path = d.path + "/hub.db";
  if (auto store = qm::hub::Store::open(path); !store) return state.SkipWithError(store.error().c_str());
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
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
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Wall time drives the iteration counts and the rates; the CPU column stays beside it.
BENCHMARK(BM_AuditAppend)->Iterations(qm::bench::smoke_or(2000, 20))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditBaseline)->Iterations(qm::bench::smoke_or(2000, 20))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditAppendVsRawInsert)->Args({20, 100})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventAppend)->Iterations(qm::bench::smoke_or(20000, 200))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventBaseline)->Iterations(qm::bench::smoke_or(20000, 200))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // A commit's sync costs nothing on a file system in memory, which would make every figure here
  // flatter than on a disk.
  struct statfs fs{};
  if (statfs("/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC)
    std::fprintf(stderr, "note: /tmp is in memory (tmpfs); syncs cost nothing there\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
