// The hub database and the audit log shared by real processes: two writers at once, and a writer
// killed at any moment. The writers are forks of the test, taken while it runs no other thread,
// each opening its own connections after the fork.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_access.hpp"
#include "qm-base/fd.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using qm::proto::Value;
using qm::testing::TempDir;

// Children that all start at once: each waits until the starting gun is dropped.
class StartTogether {
 public:
  StartTogether() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_.reset(fds[0]);
      write_.reset(fds[1]);
    }
  }

  // fn's return value is the child's exit code.
  pid_t fork_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    write_.reset();
    char c;
    while (::read(read_.get(), &c, 1) < 0 && errno == EINTR) {
    }
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }

  void go() { write_.reset(); }

 private:
  qm::base::UniqueFd read_, write_;
};

// A line written by a child with one write, straight to the kernel: a line written is a line
// kept, even when the child is killed right after.
bool report_line(int fd, const std::string& text) { return qm::base::write_all(fd, text + "\n").has_value(); }

// Whole lines of a report; a line cut short by a kill is left out.
std::vector<std::string> report_lines(const std::string& path) {
  std::string text = ::access(path.c_str(), F_OK) == 0 ? qm::testing::read_file(path) : "";
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(StoreProcesses, TwoProcessesAppendingKeepOneChain) {
  TempDir t;
  const std::string path = t / "hub/audit.db";
  ASSERT_TRUE(open_audit_log(path).has_value());
  constexpr int kEach = 60;
  StartTogether start;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    writers.push_back(start.fork_child([&] {
      auto log = open_audit_log(path);
      if (!log) return 1;
      for (int i = 0; i < kEach; ++i)
        if (!(*log)->append("test.append", fmt::format("writer {}", w), "local", std::nullopt, Value(i))) return 2;
      return 0;
    }));
    ASSERT_GT(writers.back(), 0);
  }
  start.go();
  for (pid_t pid : writers) EXPECT_EQ(qm::testing::reap_child(pid), 0) << "a writer's append failed";

  auto log = open_audit_log_read_only(path);
  ASSERT_TRUE(log.has_value()) << log.error();
  auto walked = (*log)->verify();
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(*walked, 2 * kEach);
}

TEST(StoreProcesses, TwoProcessesOpeningANewHubDbAgree) {
  TempDir t;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = t / fmt::format("hub-{}.db", round);
    const std::string report = t / fmt::format("report-{}", round);
    StartTogether start;
    std::vector<pid_t> openers;
    for (int w = 0; w < 2; ++w) {
      openers.push_back(start.fork_child([&] {
        auto store = Store::open(path);
        if (!store) {
          std::fprintf(stderr, "%s\n", store.error().c_str());
          return 1;
        }
        qm::base::UniqueFd out(::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        return report_line(out.get(), (*store)->meta_get("epoch").value_or("none")) ? 0 : 2;
      }));
      ASSERT_GT(openers.back(), 0);
    }
    start.go();
    for (pid_t pid : openers) EXPECT_EQ(qm::testing::reap_child(pid), 0) << "an open failed";
    // Both saw the epoch the file keeps: neither replaced the other's.
    std::string kept = testing::raw_text(path, "SELECT value FROM meta WHERE key = 'epoch'");
    EXPECT_EQ(report_lines(report), std::vector<std::string>(2, kept));
    EXPECT_EQ(testing::raw_int(path, "PRAGMA user_version"), kHubDbVersion);
  }
}

// Appends to the audit log and stores events until killed, reporting each one once committed.
int churn(const std::string& dir, const std::string& report) {
  qm::base::UniqueFd out(::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  auto log = open_audit_log(dir + "/audit.db");
  auto store = Store::open(dir + "/hub.db");
  if (!out || !log || !store) return 1;
  auto max = (*store)->max_event_seq();
  if (!max) return 2;
  uint64_t seq = *max + 1;
  auto stop = std::chrono::steady_clock::now() + 2 * qm::testing::kEventually;
  while (std::chrono::steady_clock::now() < stop) {
    auto e = (*log)->append("test.churn", "churn", "local", std::nullopt, Value(static_cast<int64_t>(seq)));
    if (!e || !report_line(out.get(), fmt::format("audit {}", e->id))) return 3;
    if (!(*store)->append_event(seq, 1, std::nullopt, "test.churn", Value(e->id))) return 4;
    if (!report_line(out.get(), fmt::format("event {}", seq))) return 3;
    ++seq;
  }
  return 0;
}

TEST(StoreProcesses, KilledWriterLosesNothingItReportedCommitted) {
  TempDir t;
  const std::string report = t / "report";
  std::set<int64_t> audit_ids;
  std::set<uint64_t> event_seqs;
  std::mt19937 random(std::random_device{}());
  // Every round waits on the disk; the test run gets a bounded form, a soak sets QM_KILL_ROUNDS
  // and runs every round whatever it takes.
  const char* asked = std::getenv("QM_KILL_ROUNDS");
  const int rounds = asked ? std::atoi(asked) : 50;
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(asked ? 3600 : 5);
  constexpr int kFewestRounds = 10;
  size_t lines_before = 0;
  int round = 0;
  for (; round < rounds && (round < kFewestRounds || std::chrono::steady_clock::now() < budget); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartTogether start;
    pid_t pid = start.fork_child([&] { return churn(t.path(), report); });
    ASSERT_GT(pid, 0);
    start.go();
    // Killed a few writes after it got going, at a different point each round.
    size_t wanted = lines_before + 1 + random() % 4;
    auto deadline = std::chrono::steady_clock::now() + qm::testing::kEventually;
    while (report_lines(report).size() < wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 2000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(qm::testing::reap_child(pid), 128 + SIGKILL) << "the writer ended before it was killed";

    auto lines = report_lines(report);
    ASSERT_GT(lines.size(), lines_before) << "the writer committed nothing before the kill";
    lines_before = lines.size();
    for (const auto& line : lines) {
      std::istringstream in(line);
      std::string what;
      int64_t n = 0;
      in >> what >> n;
      if (what == "audit") audit_ids.insert(n);
      if (what == "event") event_seqs.insert(static_cast<uint64_t>(n));
    }

    // Reopened as the next start would, the log verifies and holds every entry reported.
    auto log = open_audit_log(t / "audit.db");
    ASSERT_TRUE(log.has_value()) << log.error();
    auto walked = (*log)->verify();
    ASSERT_TRUE(walked.has_value()) << walked.error();
    ASSERT_FALSE(audit_ids.empty());
    EXPECT_GE(*walked, *audit_ids.rbegin()) << "an entry reported committed was lost";
    EXPECT_EQ(testing::raw_int(t / "audit.db", "SELECT MIN(id) = 1 AND MAX(id) = COUNT(*) FROM audit"), 1);

    auto store = Store::open(t / "hub.db");
    ASSERT_TRUE(store.has_value()) << store.error();
    auto events = (*store)->events_since(0, UINT64_MAX);
    ASSERT_TRUE(events.has_value()) << events.error();
    std::set<uint64_t> stored;
    for (const auto& e : *events) stored.insert(e.seq);
    for (uint64_t seq : event_seqs) ASSERT_TRUE(stored.contains(seq)) << "event " << seq << " was lost";
  }
  std::printf("%d rounds, %zu audit entries and %zu events reported committed, none lost\n", round, audit_ids.size(),
              event_seqs.size());
}

}  // namespace
}  // namespace qm::hub
