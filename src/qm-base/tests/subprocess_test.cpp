#include "qm-base/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace qm::base;
using namespace std::chrono_literals;

namespace {

RunSpec shell(const std::string& script, Deadline deadline = Deadline::after(20s)) {
  RunSpec job;
  job.spawn.argv = {"/bin/sh", "-c", script};
  job.deadline = deadline;
  return job;
}

bool eventually_dead(pid_t pid) { return qm::testing::wait_process_not_running(pid, 5s); }

pid_t read_pid(const std::string& path) {
  auto until = Deadline::after(5s);
  while (!until.expired()) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

}  // namespace

TEST(Subprocess, ReportsExitCodesSignalsAndOutput) {
  struct Case {
    std::string script;
    int code, signal;
    std::string out, err;
  } cases[] = {
      {"exit 0", 0, 0, "", ""},
      {"echo out; echo err >&2; exit 3", 3, 0, "out\n", "err\n"},
      {"kill -TERM $$", -1, SIGTERM, "", ""},
      {"kill -KILL $$", -1, SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.success(), c.code == 0) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Subprocess, FeedsStdinAndCutsOutputAtTheLimit) {
  // More than a pipe holds in both directions, so the writes and reads must interleave.
  std::string big(3u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  RunSpec job;
  job.spawn.argv = {"cat"};  // looked up on PATH
  job.stdin_bytes = big;
  job.write_stdin = true;
  job.deadline = Deadline::after(20s);
  auto r = run(job);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_TRUE(r->out == big);
  EXPECT_FALSE(r->out_cut);

  job.output_limit = 1000;
  r = run(job);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success()) << "the child is drained past the limit, never blocked";
  EXPECT_EQ(r->out, big.substr(0, 1000));
  EXPECT_TRUE(r->out_cut);

  // A child that reads nothing: the unread input is dropped, the call does not fail or hang.
  auto ignoring = shell("exec 0<&-; echo done");
  ignoring.stdin_bytes = big;
  ignoring.write_stdin = true;
  r = run(ignoring);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Subprocess, EnvironmentAndWorkingDirectory) {
  qm::testing::TempDir dir;
  auto job = shell("echo \"$QM_PROBE\"; pwd");
  job.spawn.env = std::vector<std::string>{"QM_PROBE=value", "PATH=/usr/bin:/bin"};
  job.spawn.cwd = dir.path();
  auto r = run(job);
  ASSERT_TRUE(r) << r.error();
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r->out, "value\n" + std::string(real) + "\n");
}

TEST(Subprocess, UnstartableProgramIsAnError) {
  RunSpec job;
  job.spawn.argv = {"/nonexistent/qm-program"};
  auto r = run(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot start /nonexistent/qm-program: No such file or directory (os error 2)");
  job.spawn.argv = {};
  EXPECT_FALSE(run(job));
}

TEST(Subprocess, DeadlineKillsTheChildAndItsGroup) {
  qm::testing::TempDir dir;
  std::string pidfile = dir / "grandchild";
  auto started = std::chrono::steady_clock::now();
  auto r = run(shell("sleep 30 & echo $! > " + pidfile + "; sleep 30", Deadline::after(300ms)));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(took, 5s);
  pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_dead(grandchild));
}

TEST(Subprocess, GrandchildHoldingStdoutDoesNotHoldTheCall) {
  qm::testing::TempDir dir;
  std::string pidfile = dir / "grandchild";
  // The child ends at once; the background sleep keeps the child's stdout open for 30 s.
  for (auto deadline : {Deadline::after(300ms), Deadline::never()}) {
    auto started = std::chrono::steady_clock::now();
    auto r = run(shell("sleep 30 & echo $! > " + pidfile + "; echo started", deadline));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, "started\n");
    EXPECT_LT(took, 5s);
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually_dead(grandchild)) << "the holder of the pipes is ended with the group";
    ::unlink(pidfile.c_str());
  }
}

TEST(Subprocess, ProgramStillOpenForWritingIsRetried) {
  qm::testing::TempDir dir;
  std::string prog = dir / "prog";
  int fd = ::open(prog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  std::string text = "#!/bin/sh\necho ran\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // While the writer holds it the kernel refuses to run it.
  {
    pid_t pid = qm::testing::spawn({prog});
    if (pid > 0) qm::testing::reap_child(pid);
    ASSERT_EQ(pid, -1) << "exec of a file open for writing should fail with ETXTBSY here";
  }
  std::thread closer([fd] {
    std::this_thread::sleep_for(150ms);
    ::close(fd);
  });
  RunSpec job;
  job.spawn.argv = {prog};
  job.deadline = Deadline::after(10s);
  auto r = run(job);
  closer.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "ran\n");
}

TEST(Subprocess, WaitSignalAndDestructor) {
  SpawnSpec job;
  job.argv = {"/bin/sleep", "30"};
  job.out = StdStream::null;
  job.err = StdStream::null;
  pid_t pid;
  {
    auto child = Subprocess::spawn(job);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    EXPECT_FALSE(child->wait(Deadline::after(50ms)));
    child->signal(SIGTERM);
    auto st = child->wait(Deadline::after(5s));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
    // Reaped: a second wait answers the same, and signals go nowhere.
    EXPECT_EQ(child->wait(Deadline::after(0ms))->signal, SIGTERM);
    child->signal(SIGKILL);
  }
  {
    auto child = Subprocess::spawn(job);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }  // the destructor ends and reaps it
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Subprocess, NoZombieNoDescriptorLeakOverManyRuns) {
  std::size_t before = qm::testing::open_fd_count();
  for (int i = 0; i < 1000; ++i) {
    auto job = shell(i % 2 ? "echo x" : "exit 1");
    if (i % 3 == 0) {
      job.stdin_bytes = "in";
      job.write_stdin = true;
    }
    auto r = run(job);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(qm::testing::open_fd_count(), before);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Subprocess, ChildGetsNoneOfOurDescriptors) {
  // This process's close-on-exec descriptors (and the other ends of the child's pipes) must not
  // reach the child; only 0 to 2 and whatever this process itself inherited without the flag.
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  std::vector<int> inherited;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.push_back(fd);
  }
  std::vector<std::string> want = {"0", "1", "2"};
  for (int fd : inherited) want.push_back(std::to_string(fd));
  std::sort(want.begin(), want.end());
  // The shell lists its own descriptors and stays alive while ls runs.
  auto r = run(shell("ls /proc/$$/fd; true"));
  ::close(extra);
  ASSERT_TRUE(r) << r.error();
  std::string joined;
  for (const auto& w : want) joined += w + "\n";
  EXPECT_EQ(r->out, joined);
}
