#include "qm-base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>  // IWYU pragma: keep (SYS_pidfd_*, tested by #ifdef)
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"

extern char** environ;

namespace qm::base {

namespace {

using namespace std::chrono_literals;

// After the child has ended, how long a grandchild may keep its pipes open before the call stops
// reading them (the deadline still bounds it).
constexpr auto kPipeGrace = 500ms;

// Descriptor numbers 0 to 2 are taken by the duplications in the child; a pipe end that happens
// to get one of them (a program started with a closed standard stream) is moved up first.
int raise_above_std(int fd) noexcept {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd r(raise_above_std(fds[0]));
  UniqueFd w(raise_above_std(fds[1]));
  if (!r || !w) return errno;
  read_end = std::move(r);
  write_end = std::move(w);
  return 0;
}

ExitStatus status_of(const siginfo_t& info) noexcept {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.code = -1;
    st.signal = info.si_status;
  }
  return st;
}

// The children Subprocess started and has not reaped yet. A fork registers its child while it
// holds the lock, so the orphan reaper (which holds it too) never mistakes one for an orphan.
std::mutex& own_children_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& own_children() {
  static std::set<pid_t> pids;
  return pids;
}
void forget_child(pid_t pid) {
  std::lock_guard lock(own_children_mutex());
  own_children().erase(pid);
}

// The child's exit without reaping it, so that its pid (and so its group's id) stays reserved.
bool has_exited(pid_t pid) noexcept {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing to wait for: treat as gone
  }
}

// A descriptor that becomes readable when the child ends; none on kernels without pidfd.
UniqueFd open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));  // close-on-exec from the start
#endif
  (void)pid;
  return UniqueFd();
}

// Writes to a pipe whose reader may be gone without SIGPIPE ending this process: the signal is
// blocked for this thread and a pending one taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) noexcept {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending_before;
  sigpending(&pending_before);
  bool was_pending = sigismember(&pending_before, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// Everything the child needs, made before the fork: after it, in a copy of a process that may
// run other threads, only async-signal-safe calls are made (no allocation, no locks).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stream_fd[3] = {-1, -1, -1};  // a pipe end to put in place, or -1
  StdStream modes[3] = {StdStream::inherit, StdStream::inherit, StdStream::inherit};
  bool own_group = false;
  bool detached = false;
  bool set_niceness = false;
  int niceness = 0;
  int death_signal = 0;
  pid_t parent = 0;
  int report_fd = -1;  // close-on-exec: closed by a successful exec, else it carries errno
};

// What the child side tells the parent on the report pipe, one record per write (atomic on a pipe).
struct Report {
  enum Kind : int { pid = 0, error = 1 };
  int kind;
  int value;
};

void report(int fd, Report record) noexcept {
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void child_fail(const ChildPlan& plan, int err) noexcept {
  report(plan.report_fd, {Report::error, err});
  ::_exit(127);
}

// Runs in the forked child; never returns.
[[noreturn]] void become_program(const ChildPlan& plan) noexcept {
  if (plan.detached) report(plan.report_fd, {Report::pid, static_cast<int>(::getpid())});
  if (plan.death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) child_fail(plan, errno);
    // The parent may have ended before the request took hold.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.detached) {
    if (::setsid() < 0) child_fail(plan, errno);
  } else if (plan.own_group) {
    if (::setpgid(0, 0) != 0) child_fail(plan, errno);
  }
  // A clean signal state: this process may ignore signals (SIGPIPE) that the child expects, and
  // its handlers mean nothing in the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (plan.set_niceness && ::setpriority(PRIO_PROCESS, 0, plan.niceness) != 0) child_fail(plan, errno);
  for (int target = 0; target < 3; ++target) {
    int fd = -1;
    if (plan.modes[target] == StdStream::null) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_fail(plan, errno);
    } else if (plan.modes[target] == StdStream::pipe) {
      fd = plan.stream_fd[target];
    }
    if (fd < 0 || fd == target) continue;
    // dup2 clears close-on-exec on the copy only: the pipe's own ends close at exec.
    if (::dup2(fd, target) < 0) child_fail(plan, errno);
    if (plan.modes[target] == StdStream::null) ::close(fd);
  }
  // Nothing of ours reaches the program but its three streams: a descriptor this process
  // inherited without close-on-exec, or opened without it, would hand the child what it leads to
  // (the report pipe closes at exec).
  if (plan.report_fd > 3) ::close_range(3, static_cast<unsigned>(plan.report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report_fd) + 1, ~0U, 0);
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(plan, errno);
}

// Blocks every signal in this thread while it forks, so no handler of ours runs in the child
// before the child has set its signals to their defaults.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// One attempt: the program's pid, or the errno that kept it from running.
[[nodiscard]] expected<pid_t, int> fork_and_exec(ChildPlan plan) noexcept {
  UniqueFd report_read, report_write;
  if (int err = make_pipe(report_read, report_write)) return unexpected(err);
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  pid_t pid;
  {
    SignalsBlocked blocked;
    std::lock_guard registry(own_children_mutex());
    pid = ::fork();
    if (pid > 0) own_children().insert(pid);
    if (pid == 0) {
      if (!plan.detached) become_program(plan);
      // Detached: this first child only starts the program and ends, so the program is
      // re-parented and reaped by the system; the program reports its own pid.
      pid_t program = ::fork();
      if (program == 0) become_program(plan);
      if (program < 0) child_fail(plan, errno);
      ::_exit(0);
    }
  }
  if (pid < 0) return unexpected(errno);
  report_write.reset();

  // Every writer closes the pipe by exec or exit, so this read ends; a handful of records at most.
  pid_t started = plan.detached ? -1 : pid;
  int err = 0;
  for (;;) {
    Report record{};
    ssize_t n = ::read(report_read.get(), &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == Report::pid) started = static_cast<pid_t>(record.value);
    if (record.kind == Report::error && !err) err = record.value;
  }
  // The first child has ended (detached), or failed before exec: it is ours to reap.
  if (plan.detached || err) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child(pid);
  }
  if (err) return unexpected(err);
  if (started < 0) return unexpected(ECHILD);
  return started;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& entries) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (std::none_of(entries.begin(), entries.end(), [&](const std::string& added) { return name_of(added) == name_of(entry); }))
      env.emplace_back(entry);
  }
  env.insert(env.end(), entries.begin(), entries.end());
  return env;
}

std::vector<std::string_view> absolute_path_dirs(std::string_view path_value) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= path_value.size();) {
    std::size_t colon = path_value.find(':', start);
    if (colon == std::string_view::npos) colon = path_value.size();
    std::string_view dir = path_value.substr(start, colon - start);
    start = colon + 1;
    if (!dir.empty() && dir.front() == '/') out.push_back(dir);
  }
  return out;
}

std::optional<std::string> locate_program_in(std::string_view name, std::optional<std::string_view> path_value) {
  // A regular file (links followed) with at least one execute bit.
  auto executable_file = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (executable_file(path)) return path;
    return std::nullopt;
  }
  if (!path_value) return std::nullopt;
  for (std::string_view dir : absolute_path_dirs(*path_value)) {
    std::string candidate = join_path(dir, name);
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> locate_program(std::string_view name) {
  const char* path_var = std::getenv("PATH");
  return locate_program_in(name, path_var ? std::optional<std::string_view>(path_var) : std::nullopt);
}

Result<void> make_non_dumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(fmt::format("cannot close this process to debuggers: {}", os_error_text(errno)));
  return {};
}

void close_inherited_descriptors() noexcept { ::close_range(3, ~0U, 0); }

UniqueFd open_process_fd(pid_t pid) noexcept { return open_pidfd(pid); }

bool signal_process_fd(int pidfd, int sig) noexcept {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return false;
#endif
}

Result<void> become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return fail(fmt::format("cannot adopt orphaned workers: {}", os_error_text(errno)));
  return {};
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  // "pid (comm) S ppid ...": the command name may hold anything, even ") ".
  auto stat = read_regular_file(fmt::format("/proc/{}/stat", pid), 4096, false);
  if (!stat) return std::nullopt;
  auto close = stat->bytes.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStat out;
  long parent = 0;
  if (std::sscanf(stat->bytes.c_str() + close + 1, " %c %ld", &out.state, &parent) != 2) return std::nullopt;
  out.parent = static_cast<pid_t>(parent);
  return out;
}

std::size_t reap_adopted_orphans() {
  const pid_t self = ::getpid();
  std::vector<pid_t> zombies;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || !end || *end != '\0') continue;
      auto stat = read_process_stat(static_cast<pid_t>(pid));
      if (stat && stat->state == 'Z' && stat->parent == self) zombies.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::size_t reaped = 0;
  std::lock_guard lock(own_children_mutex());
  for (pid_t pid : zombies) {
    if (own_children().contains(pid)) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

Result<Subprocess> Subprocess::spawn(const SpawnSpec& job) {
  if (job.argv.empty() || job.argv[0].empty()) return fail("cannot start a program: no program given");
  const std::string& program = job.argv[0];
  auto failure = [&](int err) { return fail(fmt::format("cannot start {}: {}", program, os_error_text(err))); };
  if (job.detached && job.parent_death_signal)
    return fail(fmt::format("cannot start {}: a detached program has no parent to outlive", program));

  // A name with a slash runs as given (its own errors tell why it cannot); a bare name must be
  // found now, by the strict lookup, and what runs is that file.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = locate_program(program);
    if (!found) return failure(ENOENT);
    path = std::move(*found);
  }

  Subprocess child;
  ChildPlan plan;
  UniqueFd child_ends[3];
  const StdStream modes[3] = {job.in, job.out, job.err};
  UniqueFd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int target = 0; target < 3; ++target) {
    plan.modes[target] = job.detached ? StdStream::null : modes[target];
    if (plan.modes[target] != StdStream::pipe) continue;
    UniqueFd r, w;
    if (int err = make_pipe(r, w)) return failure(err);
    if (target == 0) {
      child_ends[0] = std::move(r);
      *parent_ends[0] = std::move(w);
    } else {
      child_ends[target] = std::move(w);
      *parent_ends[target] = std::move(r);
    }
    plan.stream_fd[target] = child_ends[target].get();
  }

  std::vector<char*> args;
  args.reserve(job.argv.size() + 1);
  for (const auto& a : job.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  char** envp = environ;
  if (job.env) {
    env.reserve(job.env->size() + 1);
    for (const auto& e : *job.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    envp = env.data();
  }
  plan.path = path.c_str();
  plan.argv = args.data();
  plan.envp = envp;
  plan.cwd = job.cwd.empty() ? nullptr : job.cwd.c_str();
  plan.own_group = job.own_process_group;
  plan.detached = job.detached;
  plan.set_niceness = job.niceness.has_value();
  plan.niceness = job.niceness.value_or(0);
  plan.death_signal = job.parent_death_signal;

  // A program file still open for writing (just written by another thread's or process's
  // writer, or inherited by a concurrent fork) refuses exec with ETXTBSY for a moment.
  auto pause = 2ms;
  auto retry_until = Deadline::after(2s);
  for (;;) {
    auto started = fork_and_exec(plan);
    if (started) {
      child.pid_ = *started;
      break;
    }
    if (started.error() != ETXTBSY || retry_until.expired()) return failure(started.error());
    std::this_thread::sleep_for(pause);
    if (pause < 64ms) pause *= 2;
  }
  if (job.detached) {
    child.detached_ = true;
    return child;
  }
  child.group_ = job.own_process_group;
  child.pidfd_ = open_pidfd(child.pid_);
  return child;
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      detached_(o.detached_),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)) {}

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_ && !detached_) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    detached_ = o.detached_;
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_ && !detached_) kill_and_reap();
}

bool Subprocess::wait_exit(Deadline deadline) noexcept {
  if (status_) return true;
  for (;;) {
    if (has_exited(pid_)) return true;
    if (deadline.expired()) return false;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, deadline.poll_ms());
      if (n < 0 && errno != EINTR) return has_exited(pid_);
    } else {
      // No pidfd: look again every few milliseconds.
      auto slice = std::chrono::duration_cast<Deadline::Clock::duration>(5ms);
      std::this_thread::sleep_for(std::min(slice, deadline.remaining()));
    }
  }
}

ExitStatus Subprocess::reap() noexcept {
  if (status_) return *status_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) == 0) {
      status_ = status_of(info);
      break;
    }
    if (errno != EINTR) {
      // Reaped elsewhere (a SIGCHLD handler or waitpid(-1)): the status is lost.
      status_ = ExitStatus{};
      break;
    }
  }
  forget_child(pid_);
  pidfd_.reset();
  return *status_;
}

std::optional<ExitStatus> Subprocess::wait(Deadline deadline) {
  if (pid_ <= 0 || detached_) return std::nullopt;
  if (!wait_exit(deadline)) return std::nullopt;
  return reap();
}

void Subprocess::signal(int sig) noexcept {
  // Once reaped the pid may belong to another process: never signal it then.
  if (pid_ <= 0 || status_ || detached_) return;
  if (group_)
    ::killpg(pid_, sig);
  else
    ::kill(pid_, sig);
}

ExitStatus Subprocess::kill_and_reap() noexcept {
  if (pid_ <= 0 || detached_) return ExitStatus{};
  signal(SIGKILL);
  return reap();
}

std::string ExitStatus::text() const {
  return signal != 0 ? fmt::format("signal {}", signal) : fmt::format("status {}", code);
}

std::string first_line_said(std::string_view output, std::size_t limit) {
  if (!valid_utf8(output)) return {};
  const std::string_view text = trim_white_space(output);
  return truncate_text(text.substr(0, text.find('\n')), limit);
}

[[nodiscard]] Result<RunResult> run(const RunSpec& job) {
  SpawnSpec spawn_spec = job.spawn;
  if (job.write_stdin) spawn_spec.in = StdStream::pipe;
  auto started = Subprocess::spawn(spawn_spec);
  if (!started) return fail(started.error());
  Subprocess& child = *started;

  RunResult result;
  std::string_view to_write = job.stdin_bytes;
  UniqueFd& in = child.stdin_fd();
  if (in && to_write.empty()) in.reset();
  for (UniqueFd* fd : {&in, &child.stdout_fd(), &child.stderr_fd()})
    if (*fd) {
      // The child is killed and reaped as it goes out of scope.
      if (auto nonblocking = set_nonblocking(fd->get(), true); !nonblocking) return fail(nonblocking.error().text);
    }

  struct Sink {
    UniqueFd* fd;
    std::string* bytes;
    bool* cut;
    std::size_t limit;
  } sinks[2] = {{&child.stdout_fd(), &result.out, &result.out_cut, job.output_limit},
                {&child.stderr_fd(), &result.err, &result.err_cut, job.error_limit.value_or(job.output_limit)}};

  auto read_some = [&](Sink& s) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(s.fd->get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = s.limit - std::min(s.limit, s.bytes->size());
        std::size_t got = static_cast<std::size_t>(n);
        s.bytes->append(buf, std::min(room, got));
        // Past the limit the bytes are read and dropped, so the child never blocks on a full pipe.
        if (got > room) *s.cut = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      s.fd->reset();  // end of file or a read error: this stream is done
      return;
    }
  };

  bool exited = false;
  Deadline cutoff = job.deadline;
  std::size_t settle_searched = 0;
  for (;;) {
    if (!exited && child.has_exited_now()) {
      exited = true;
      cutoff = job.deadline.min(Deadline::after(kPipeGrace));
      in.reset();
    }
    bool streams_open = sinks[0].fd->get() >= 0 || sinks[1].fd->get() >= 0;
    if (exited && !streams_open) break;
    if (cutoff.expired()) break;

    pollfd fds[4];
    nfds_t count = 0;
    int in_slot = -1, sink_slot[2] = {-1, -1};
    if (in) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i)
      if (*sinks[i].fd) {
        sink_slot[i] = static_cast<int>(count);
        fds[count++] = {sinks[i].fd->get(), POLLIN, 0};
      }
    int timeout = cutoff.poll_ms();
    if (!exited) {
      if (child.pidfd_.get() >= 0) {
        fds[count++] = {child.pidfd_.get(), POLLIN, 0};
      } else if (timeout < 0 || timeout > 5) {
        timeout = 5;  // no pidfd: look at the child every few milliseconds
      }
    }
    int n = ::poll(fds, count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot wait for {}: {}", job.spawn.argv[0], os_error_text(errno)));
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t w = write_no_sigpipe(in.get(), to_write.data(), to_write.size());
      if (w > 0) {
        to_write.remove_prefix(static_cast<std::size_t>(w));
        if (to_write.empty()) in.reset();  // end of file for the child
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in.reset();  // the child stopped reading: what it did not take is dropped
      }
    }
    for (int i = 0; i < 2; ++i)
      if (sink_slot[i] >= 0 && fds[sink_slot[i]].revents) read_some(sinks[i]);
    if (!job.settle_on.empty() && !result.settled) {
      if (result.err.find(job.settle_on, settle_searched) != std::string::npos) {
        result.settled = true;
        cutoff = cutoff.min(Deadline::after(job.settle_grace));
      }
      // The text may begin in what was read and end in what comes next.
      settle_searched = result.err.size() - std::min(result.err.size(), job.settle_on.size() - 1);
    }
  }

  // Whoever still holds the pipes, or the child itself when the deadline came, is in the child's
  // group; the unreaped child keeps the group's id from being reused until this kill is sent.
  if (!exited) result.timed_out = !result.settled;
  if (!exited || sinks[0].fd->get() >= 0 || sinks[1].fd->get() >= 0) child.signal(SIGKILL);
  for (Sink& s : sinks) s.fd->reset();
  in.reset();
  result.status = child.reap();
  return result;
}

bool Subprocess::has_exited_now() noexcept { return status_.has_value() || has_exited(pid_); }

}  // namespace qm::base
