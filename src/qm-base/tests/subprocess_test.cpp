#include "qm-base/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "timing.hpp"

using namespace qm::base;
using namespace std::chrono_literals;

namespace {

RunSpec shell(const std::string& script, Deadline deadline = Deadline::after(20s)) {
  RunSpec job;
  job.spawn.argv = {"/bin/sh", "-c", script};
  job.deadline = deadline;
  return job;
}

bool eventually_dead(pid_t pid) { return qm::testing::wait_process_not_running(pid, qm::testing::kLateness); }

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
    std::string out, err, text;
  } cases[] = {
      {"exit 0", 0, 0, "", "", "status 0"},
      {"echo out; echo err >&2; exit 3", 3, 0, "out\n", "err\n", "status 3"},
      {"kill -TERM $$", -1, SIGTERM, "", "", "signal 15"},
      {"kill -KILL $$", -1, SIGKILL, "", "", "signal 9"},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.success(), c.code == 0) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->status.text(), c.text) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Subprocess, FirstLineSaid) {
  struct Case {
    std::string output;
    std::size_t limit;
    std::string line;
  } cases[] = {
      {"", 300, ""},
      {" \n\t ", 300, ""},
      {"\n  bwrap: No permissions to create a new namespace\nmore\n", 300,
       "bwrap: No permissions to create a new namespace"},
      {"2.1.346 (Claude Code)", 300, "2.1.346 (Claude Code)"},
      {std::string("bad \xff byte\n"), 300, ""},  // not UTF-8: nothing is shown
      {std::string(400, 'a') + "\n", 300, std::string(299, 'a') + "\u2026"},
      {"caf\xc3\xa9!", 4, "caf\u2026"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(first_line_said(c.output, c.limit), c.line) << c.output;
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

  // Standard error with a bound of its own.
  auto both = shell("printf 0123456789; printf abcdefgh >&2");
  both.output_limit = 6;
  both.error_limit = 3;
  r = run(both);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "012345");
  EXPECT_EQ(r->err, "abc");
  EXPECT_TRUE(r->out_cut && r->err_cut);
  both.error_limit = 100;
  r = run(both);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->err, "abcdefgh");
  EXPECT_FALSE(r->err_cut);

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

TEST(Subprocess, EnvironmentWithAddsAndReplacesByName) {
  ::setenv("QM_PROBE_KEPT", "kept", 1);
  ::setenv("QM_PROBE", "old", 1);
  auto job = shell("echo \"$QM_PROBE_KEPT $QM_PROBE $QM_PROBE_NEW\"; env | grep -c '^QM_PROBE='");
  job.spawn.env = environment_with({"QM_PROBE=new=value", "QM_PROBE_NEW="});
  ::unsetenv("QM_PROBE_KEPT");
  ::unsetenv("QM_PROBE");
  auto r = run(job);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "kept new=value \n1\n");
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
  // Long enough for the shell to write the pid on a busy machine, far short of the sleeps.
  const auto limit = 10s;
  auto r = run(shell("sleep 300 & echo $! > " + pidfile + "; sleep 300", Deadline::after(limit)));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + qm::testing::kLateness);
  pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_dead(grandchild));
}

// A program that reports its failure and then hangs is ended by the report, not by the deadline
// (which here is an hour away): the report may come in pieces, and a program that ends by itself
// after it keeps its own exit status.
TEST(Subprocess, AFailureReportOnStandardErrorSettlesTheRun) {
  struct Case {
    const char* what;
    std::string script;
    bool settled;
    int code, signal;
  } cases[] = {
      {"reported, then hangs", "echo 'ERROR: no such stream' >&2; exec sleep 3000", true, -1, SIGKILL},
      {"reported in two pieces", "printf 'ERR' >&2; sleep 0.2; printf 'OR: late\\n' >&2; exec sleep 3000", true, -1,
       SIGKILL},
      {"reported, then ends", "echo 'ERROR: no' >&2; exit 4", true, 4, 0},
      {"other words only", "echo 'WARNING: fine' >&2; echo 'ERR OR' >&2; exit 0", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunSpec job = shell(c.script, Deadline::after(1h));
    job.settle_on = "ERROR:";
    job.settle_grace = 100ms;
    auto r = run(job);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->settled, c.settled);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_EQ(r->status.signal, c.signal);
  }
}

TEST(Subprocess, GrandchildHoldingStdoutDoesNotHoldTheCall) {
  qm::testing::TempDir dir;
  std::string pidfile = dir / "grandchild";
  // The child ends at once; the background sleep keeps the child's stdout open for 30 s. The
  // deadline is one a busy machine cannot reach before the child ends, so only waiting for the
  // grandchild could run into it.
  for (auto deadline : {Deadline::after(qm::testing::kLateness), Deadline::never()}) {
    auto started = std::chrono::steady_clock::now();
    auto r = run(shell("sleep 30 & echo $! > " + pidfile + "; echo started", deadline));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, "started\n");
    EXPECT_LT(took, qm::testing::kLateness);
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
  // Neither this process's close-on-exec descriptors (nor the other ends of the child's pipes)
  // nor one it holds without the flag, as a shell or a pipe would leave it, reach the child.
  int guarded = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(guarded, 3);
  ASSERT_GE(leaky, 3);
  // The shell lists its own descriptors and stays alive while ls runs.
  auto r = run(shell("ls /proc/$$/fd; true"));
  ::close(guarded);
  ::close(leaky);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

namespace {

// Sets PATH for one test and puts the old value back.
class PathGuard {
 public:
  PathGuard() {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
  }
  ~PathGuard() { set(old_); }
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv("PATH", value->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

using qm::testing::TempDir;
using qm::testing::write_file;

}  // namespace

TEST(LocateProgram, Table) {
  TempDir dir;
  mkdir((dir / "bin").c_str(), 0755);
  mkdir((dir / "bin/adir").c_str(), 0755);
  write_file(dir / "bin/tool", "#!/bin/sh\n", 0755);
  write_file(dir / "bin/plain", "#!/bin/sh\n", 0644);
  write_file(dir / "bin/other-exec", "#!/bin/sh\n", 0701);  // one execute bit is enough
  symlink((dir / "bin/tool").c_str(), (dir / "bin/link").c_str());
  symlink((dir / "bin/missing").c_str(), (dir / "bin/dangling").c_str());
  mkdir((dir / "later").c_str(), 0755);
  write_file(dir / "later/plain", "#!/bin/sh\n", 0755);

  PathGuard env;
  env.set(":" + dir.path() + "/bin::" + dir.path() + "/later");
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"tool", dir / "bin/tool"},
      {"link", dir / "bin/link"},
      {"other-exec", dir / "bin/other-exec"},
      {"plain", dir / "later/plain"},  // the non-executable one is passed over
      {"adir", std::nullopt},
      {"dangling", std::nullopt},
      {"nothing-here", std::nullopt},
      {"", std::nullopt},
      {dir / "bin/tool", dir / "bin/tool"},
      {dir / "bin/plain", std::nullopt},
      {dir / "bin/adir", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_program(c.name), c.want) << c.name;

  // A relative element (or the empty one) would search the working directory: never.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  env.set("bin:.:");
  auto relative = locate_program("tool");
  env.set(":");
  auto empty = locate_program("tool");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(relative, std::nullopt);
  EXPECT_EQ(empty, std::nullopt);
  env.set(std::nullopt);
  EXPECT_EQ(locate_program("sh"), std::nullopt);
}

TEST(LocateProgram, FindsTheSystemsOwnPrograms) {
  PathGuard env;
  env.set(":/usr/bin");
  EXPECT_EQ(locate_program("sh"), "/usr/bin/sh");
}

// The lookup over a given PATH value (a child's) follows the same rule and ignores this process's.
TEST(LocateProgram, OverAGivenPathValue) {
  TempDir dir;
  mkdir((dir / "bin").c_str(), 0755);
  write_file(dir / "bin/tool", "#!/bin/sh\n", 0755);
  PathGuard env;
  env.set("/usr/bin");
  EXPECT_EQ(locate_program_in("tool", dir.path() + "/bin"), dir / "bin/tool");
  EXPECT_EQ(locate_program_in("tool", std::nullopt), std::nullopt);
  EXPECT_EQ(locate_program_in("sh", dir.path() + "/bin"), std::nullopt);
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto relative = locate_program_in("tool", "::bin:./bin");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(relative, std::nullopt);
  EXPECT_EQ(locate_program_in(dir / "bin/tool", std::nullopt), dir / "bin/tool");
}

// A subreaper adopts the orphans of its children; the reaper takes those and leaves the exit of a
// child that Subprocess started for its owner to read.
TEST(Subprocess, AdoptedOrphansAreReapedAndOwnChildrenAreNot) {
  int rc = qm::testing::run_in_child([] {
    if (!become_child_subreaper()) return 10;
    TempDir dir;
    const std::string pid_file = dir / "orphan";
    auto silent = [](std::vector<std::string> argv) {
      SpawnSpec launch;
      launch.argv = std::move(argv);
      launch.out = StdStream::null;
      launch.err = StdStream::null;
      return launch;
    };
    // The shell leaves a background child behind and ends; the child ends a moment later.
    auto parent = Subprocess::spawn(silent({"/bin/sh", "-c", "(sleep 0.2; exit 3) & echo $! > '" + pid_file + "'"}));
    if (!parent) return 11;
    auto own = Subprocess::spawn(silent({"/bin/sh", "-c", "exit 7"}));
    if (!own) return 12;
    if (!parent->wait(Deadline::after(5s))) return 13;
    std::this_thread::sleep_for(600ms);  // the orphan has ended by now, a zombie of ours
    std::ifstream in(pid_file);
    pid_t orphan = 0;
    in >> orphan;
    if (orphan <= 0) return 14;
    std::size_t reaped = 0;
    for (int i = 0; i < 50 && reaped == 0; ++i) {
      reaped += reap_adopted_orphans();
      if (!reaped) std::this_thread::sleep_for(50ms);
    }
    if (reaped != 1) return 15;
    if (::kill(orphan, 0) == 0 || errno != ESRCH) return 16;  // gone, not a zombie
    auto status = own->wait(Deadline::after(5s));
    if (!status || status->code != 7) return 17;  // still ours to read
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Subprocess, PlantedProgramInTheWorkingDirectoryNeverRuns) {
  TempDir dir;
  const std::string marker = dir / "ran";
  write_file(dir / "planted", "#!/bin/sh\n/usr/bin/touch '" + marker + "'\n", 0755);
  ::mkdir((dir / "bin").c_str(), 0755);
  write_file(dir / "bin/planted", "#!/bin/sh\n/usr/bin/touch '" + marker + "'\n", 0755);
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  PathGuard env;
  std::vector<std::string> errors;
  for (const char* path : {"", ":", ".", "bin", "/nonexistent:.:", "/nonexistent::bin"}) {
    env.set(path);
    RunSpec job;
    job.spawn.argv = {"planted"};
    auto r = run(job);
    errors.push_back(r ? "ran" : r.error());
  }
  env.set(dir.path() + "/bin");
  RunSpec job;
  job.spawn.argv = {"planted"};
  auto found = run(job);
  ASSERT_EQ(::chdir(cwd), 0);
  for (const auto& e : errors) EXPECT_EQ(e, "cannot start planted: No such file or directory (os error 2)");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->status.success());
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "the absolute entry is searched";
}

TEST(Subprocess, DetachedProgramOutlivesItsHandle) {
  // A descriptor this process lets children inherit must not reach a detached program.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  SpawnSpec job;
  job.argv = {"sleep", "30"};
  job.out = StdStream::pipe;  // not used when detached
  job.detached = true;
  pid_t pid = -1;
  {
    auto child = Subprocess::spawn(job);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    EXPECT_EQ(child->wait(Deadline::after(10ms)), std::nullopt);
    EXPECT_FALSE(child->stdout_fd());
  }  // the handle goes; the program does not
  ::close(leaky);
  // Once sleep has settled (its start-up opens and closes files of its own), it holds exactly the
  // three standard streams, all on the null device; a leaked descriptor would stay.
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::vector<std::string> want{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  std::vector<std::string> fds;
  for (auto until = Deadline::after(5s); !until.expired(); std::this_thread::sleep_for(10ms)) {
    if (qm::testing::read_file(proc + "/comm") != "sleep\n") continue;
    fds.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec) fds.push_back(entry.path().filename().string() + " " + target.string());
    }
    std::sort(fds.begin(), fds.end());
    if (fds == want) break;
  }
  EXPECT_EQ(fds, want);
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own";
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually_dead(pid));
  // Not this process's to reap: no zombie of it is left here.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A program that cannot start says so, detached or not.
  job.argv = {"/nonexistent/program"};
  auto missing = Subprocess::spawn(job);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start /nonexistent/program: No such file or directory (os error 2)");
  job.parent_death_signal = SIGTERM;
  job.argv = {"/bin/true"};
  EXPECT_FALSE(Subprocess::spawn(job));
}

TEST(Subprocess, NicenessIsSetForTheChild) {
  RunSpec job = shell("cut -d' ' -f19 /proc/self/stat");
  job.spawn.niceness = 7;
  auto r = run(job);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "7\n");
  job.spawn.niceness = std::nullopt;
  r = run(job);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n");
}

TEST(Subprocess, ParentDeathSignalEndsTheChildWithItsParent) {
  for (bool with_signal : {true, false}) {
    // This process adopts the orphan, so its end can be timed and it is reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      SpawnSpec job;
      job.argv = {"/bin/sleep", "30"};
      job.out = job.err = StdStream::null;
      job.parent_death_signal = with_signal ? SIGKILL : 0;
      auto child = Subprocess::spawn(job);
      pid_t pid = child ? child->pid() : -1;
      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    ::kill(parent, SIGKILL);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    // Ending is waited for as long as a busy machine may take; living on is seen over a second.
    auto killed_at = std::chrono::steady_clock::now();
    const auto watch = with_signal ? std::chrono::milliseconds(qm::testing::kLateness) : 1000ms;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - killed_at < watch) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (with_signal) {
      EXPECT_TRUE(ended) << "the child outlived its parent";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_FALSE(ended) << "without the option the child lives on";
      ::kill(child, SIGKILL);
      EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  }
}

TEST(Subprocess, NonDumpableProcessIsClosedToItsOwnUser) {
  // A process of the same user reads neither the environment nor the memory of a non-dumpable
  // one, nor attaches to it; the children it starts are dumpable again after exec.
  auto body = [] {
    if (!make_non_dumpable()) return 10;
    if (::prctl(PR_GET_DUMPABLE) != 0) return 11;
    const std::string self = std::to_string(::getpid());
    // The reader is a program of its own (a fork would copy our flag; exec clears it).
    auto r = run(shell("cat /proc/" + self + "/environ >/dev/null 2>&1 && echo environ; "
                       "dd if=/proc/" + self + "/mem bs=1 count=1 skip=4096 >/dev/null 2>&1 && echo mem; "
                       "ls /proc/" + self + "/fd >/dev/null 2>&1 && echo fd; "
                       "grep -c . /proc/$$/environ >/dev/null && echo own"));
    if (!r) return 12;
    if (r->out != "own\n") return 13;
    pid_t tracer = ::fork();
    if (tracer == 0) {
      // As good as a debugger: the same user, asking the kernel to attach.
      long rc = ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr);
      ::_exit(rc == 0 ? 1 : (errno == EPERM ? 0 : 2));
    }
    return qm::testing::reap_child(tracer) == 0 ? 0 : 14;
  };
  // Root may read anything; the check needs an ordinary user.
  const int code = qm::testing::running_as_root() ? qm::testing::run_as_nobody(body) : qm::testing::run_in_child(body);
  EXPECT_EQ(code, 0);
}
