// Readers of /proc: stat fields after the command name, numbers, environment markers, and the walk
// up the parent chain; against prepared trees and against this machine's own processes.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fake_proc.hpp"
#include "qm-agents/proc_facts.hpp"

namespace qm::agents {
namespace {

using testing::FakeProc;
using testing::stat_line;

TEST(ProcStat, FieldsAreTakenAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::uint32_t parent, group, session;
  };
  const std::vector<Case> cases = {
      {stat_line(10, "sh", "S", 7, 8, 9), 7, 8, 9},
      // A command name that itself holds ") (" and blanks.
      {stat_line(10, "a) (b c", "S", 7, 8, 9), 7, 8, 9},
      {stat_line(10, ") 1 2 3 4 (", "R", 70, 80, 90), 70, 80, 90},
      {stat_line(10, "", "S", 1, 2, 3), 1, 2, 3},
      // Runs of white space, Unicode white space included, are one separator.
      {"10 (x) S \t 7\u3000\u00a08\n\n9 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 55", 7, 8, 9},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    proc.write(10, "stat", c.text);
    EXPECT_EQ(proc_parent_pid(10, proc.root()), c.parent) << c.text;
    EXPECT_EQ(proc_process_group(10, proc.root()), c.group) << c.text;
    EXPECT_EQ(proc_session_id(10, proc.root()), c.session) << c.text;
    auto fields = read_proc_stat(10, proc.root());
    ASSERT_TRUE(fields) << c.text;
    EXPECT_EQ(fields->size(), 20u) << c.text;
  }
}

TEST(ProcStat, StartTimeNeedsTwentyFields) {
  FakeProc proc;
  std::string nineteen = "5 (x) S 1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
  std::string twenty = nineteen + " 18446744073709551615";
  proc.write(5, "stat", nineteen);
  ASSERT_EQ(read_proc_stat(5, proc.root())->size(), 19u);
  EXPECT_EQ(proc_start_time(5, proc.root()), std::nullopt);
  EXPECT_EQ(proc_session_id(5, proc.root()), 5u);
  proc.write(5, "stat", twenty);
  EXPECT_EQ(proc_start_time(5, proc.root()), std::numeric_limits<std::uint64_t>::max());
  // Fewer than four fields after the name: no session; fewer than two: no parent.
  proc.write(5, "stat", "5 (x) S 1 5");
  EXPECT_EQ(proc_session_id(5, proc.root()), std::nullopt);
  EXPECT_EQ(proc_parent_pid(5, proc.root()), 1u);
  proc.write(5, "stat", "5 (x) S");
  EXPECT_EQ(proc_parent_pid(5, proc.root()), std::nullopt);
}

TEST(ProcStat, UnreadableFiles) {
  FakeProc proc;
  proc.write(3, "stat", "3 no parenthesis S 1 3 3");
  proc.write(4, "stat", "4 (\xff\xfe) S 1 4 4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1");
  for (std::uint32_t pid : {3u, 4u, 99u}) {
    EXPECT_EQ(read_proc_stat(pid, proc.root()), std::nullopt) << pid;
    EXPECT_EQ(proc_parent_pid(pid, proc.root()), std::nullopt) << pid;
    EXPECT_EQ(proc_session_id(pid, proc.root()), std::nullopt) << pid;
    EXPECT_EQ(proc_start_time(pid, proc.root()), std::nullopt) << pid;
  }
}

TEST(ProcStat, NumberForms) {
  constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string field;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", u32, 0},
      {"+17", u32, 17},
      {"007", u32, 7},
      {"4294967295", u32, u32},
      {"4294967296", u32, std::nullopt},
      {"4294967296", u64, 4294967296ull},
      {"18446744073709551615", u64, u64},
      {"18446744073709551616", u64, std::nullopt},
      {"-1", u32, std::nullopt},
      {"+", u32, std::nullopt},
      {"", u32, std::nullopt},
      {"++1", u32, std::nullopt},
      {"1x", u32, std::nullopt},
      {"\u0661", u32, std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) EXPECT_EQ(procfs::parse_unsigned(c.field, c.max), c.want) << c.field;

  // Through the reader: a signed or decorated parent is no parent.
  FakeProc proc;
  proc.write(6, "stat", "6 (x) S -1 6 6");
  EXPECT_EQ(proc_parent_pid(6, proc.root()), std::nullopt);
  proc.write(6, "stat", "6 (x) S +12 6 6");
  EXPECT_EQ(proc_parent_pid(6, proc.root()), 12u);
}

TEST(ProcStat, OwnProcessAndARenamedChild) {
  auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(proc_parent_pid(self), static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(proc_process_group(self), static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ(proc_session_id(self), static_cast<std::uint32_t>(::getsid(0)));
  auto start = proc_start_time(self);
  ASSERT_TRUE(start);
  EXPECT_EQ(proc_start_time(self), start);

  // A child whose command name holds ") (" and blanks, as any program can name itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "x) (y z) 1 2", 0, 0, 0);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto pid = static_cast<std::uint32_t>(child);
  EXPECT_EQ(proc_parent_pid(pid), self);
  EXPECT_EQ(proc_session_id(pid), static_cast<std::uint32_t>(::getsid(0)));
  auto child_start = proc_start_time(pid);
  ASSERT_TRUE(child_start);
  EXPECT_GE(*child_start, *start);
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Gone and reaped: nothing to read.
  EXPECT_EQ(proc_start_time(pid), std::nullopt);
}

TEST(ProcEnviron, Markers) {
  struct Case {
    std::string bytes;
    EnvironMarker want;
  };
  using std::string_literals::operator""s;
  const std::vector<Case> cases = {
      {""s, EnvironMarker::Clean},
      {"HOME=/h\0PATH=/bin\0"s, EnvironMarker::Clean},
      {"HOME=/h\0QM_TAB_ID=\0"s, EnvironMarker::Marked},  // an empty value counts
      {"QM_PANE_ID=3\0"s, EnvironMarker::Marked},
      {"A=1\0QM_SESSION_ID=abc"s, EnvironMarker::Marked},  // the last entry without its NUL
      {"QM_TAB_IDX=1\0QM_PANE_IDS=2\0"s, EnvironMarker::Clean},  // longer names that merely begin alike
      {"XQM_TAB_ID=1\0A=QM_TAB_ID=1\0"s, EnvironMarker::Clean},  // not at the start of an entry
      {"QM_TAB_ID\0QM_SESSION_ID\0"s, EnvironMarker::Clean},  // no "="
      {"qm_tab_id=1\0"s, EnvironMarker::Clean},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    proc.write(8, "environ", c.bytes);
    EXPECT_EQ(proc_environ_marker(8, proc.root()), c.want) << c.bytes;
  }
  FakeProc proc;
  EXPECT_EQ(proc_environ_marker(8, proc.root()), EnvironMarker::Unreadable);
}

TEST(ProcEnviron, OnlyTheFirstMebibyteIsRead) {
  const std::size_t mib = 1024 * 1024;
  const std::string marker = "QM_PANE_ID=1";
  FakeProc proc;
  // The marker ends on the last byte read.
  std::string within = "PAD=" + std::string(mib - 4 - 1 - marker.size(), 'x') + std::string(1, '\0') + marker;
  ASSERT_EQ(within.size(), mib);
  proc.write(8, "environ", within + "more");
  EXPECT_EQ(proc_environ_marker(8, proc.root()), EnvironMarker::Marked);
  // Starting one byte later it is cut to "QM_PANE_ID=" still, which counts; two bytes later the
  // "=" falls beyond the first mebibyte and nothing is seen.
  std::string beyond = "PAD=" + std::string(mib - 4 - 1 - 10, 'x') + std::string(1, '\0') + marker;
  proc.write(8, "environ", beyond);
  EXPECT_EQ(proc_environ_marker(8, proc.root()), EnvironMarker::Clean);
  proc.write(8, "environ", "PAD=" + std::string(2 * mib, 'x') + std::string(1, '\0') + marker);
  EXPECT_EQ(proc_environ_marker(8, proc.root()), EnvironMarker::Clean);
}

// A chain pid 1000+i whose parent is 1000+i-1, its top (1000) a child of process 1.
void add_chain(FakeProc& proc, int length) {
  proc.add({.pid = 1, .parent = 0});
  for (int i = 0; i < length; ++i) {
    auto pid = static_cast<std::uint32_t>(1000 + i);
    proc.add({.pid = pid, .parent = i == 0 ? 1u : pid - 1});
  }
}

TEST(ProcWalk, DescendantsWithinAndBeyondTheBound) {
  FakeProc proc;
  add_chain(proc, 200);
  // The peer and 63 ancestors are compared within the bound.
  EXPECT_TRUE(is_same_or_descendant(1063, {1000}, proc.root()));
  EXPECT_TRUE(is_same_or_descendant(1000, {1000}, proc.root()));
  EXPECT_FALSE(is_same_or_descendant(1062, {1063}, proc.root()));
  // A chain that reaches the top is fully known: an unrelated pid is not matched.
  EXPECT_FALSE(is_same_or_descendant(1062, {5}, proc.root()));
  auto walk = proc_ancestry(1062, proc.root());
  EXPECT_TRUE(walk.complete);
  EXPECT_EQ(walk.chain.size(), 64u);
  EXPECT_EQ(walk.chain.back(), 1u);
  // Deeper than the bound the walk cannot rule a descendant out, so nesting is no way around it.
  EXPECT_TRUE(is_same_or_descendant(1064, {1000}, proc.root()));
  EXPECT_TRUE(is_same_or_descendant(1199, {5}, proc.root()));
  EXPECT_FALSE(proc_ancestry(1199, proc.root()).complete);
}

TEST(ProcWalk, TopOfTheTreeAndBrokenChains) {
  FakeProc proc;
  proc.add({.pid = 1, .parent = 0});
  proc.add({.pid = 20, .parent = 1});
  proc.add({.pid = 21, .parent = 20});
  proc.add({.pid = 30, .parent = 31});  // 31 is gone
  proc.add({.pid = 40, .parent = 40});  // its own parent
  proc.add({.pid = 50, .parent = 51});
  proc.add({.pid = 51, .parent = 50});  // a loop
  // Process 1 is compared too: a hub running as process 1 (in a container) has its children and
  // everything orphaned beneath it refused.
  EXPECT_TRUE(is_same_or_descendant(21, {1}, proc.root()));
  EXPECT_TRUE(is_same_or_descendant(1, {1}, proc.root()));
  EXPECT_FALSE(is_same_or_descendant(21, {30}, proc.root()));
  EXPECT_FALSE(is_same_or_descendant(30, {1}, proc.root()));  // orphaned chain: not a descendant
  EXPECT_TRUE(is_same_or_descendant(30, {30}, proc.root()));
  EXPECT_FALSE(is_same_or_descendant(40, {1}, proc.root()));
  EXPECT_FALSE(is_same_or_descendant(99, {1}, proc.root()));  // no such process
  EXPECT_TRUE(is_same_or_descendant(99, {99}, proc.root()));
  EXPECT_TRUE(is_same_or_descendant(50, {1}, proc.root()));  // a loop never ends: not ruled out
}

}  // namespace
}  // namespace qm::agents
