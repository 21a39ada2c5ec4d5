#include "qm-base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "qm-base/os_error.hpp"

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
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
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

class SpawnParts {
 public:
  SpawnParts() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<Subprocess> Subprocess::spawn(const SpawnSpec& job) {
  if (job.argv.empty() || job.argv[0].empty()) return fail("cannot start a program: no program given");
  const std::string& program = job.argv[0];
  auto failure = [&](int err) { return fail(fmt::format("cannot start {}: {}", program, os_error_text(err))); };

  Subprocess child;
  SpawnParts parts;
  UniqueFd child_ends[3];
  const StdStream modes[3] = {job.in, job.out, job.err};
  UniqueFd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case StdStream::inherit:
        break;
      case StdStream::null:
        if (int rc = posix_spawn_file_actions_addopen(&parts.actions_, target, "/dev/null",
                                                      target == 0 ? O_RDONLY : O_WRONLY, 0))
          return failure(rc);
        break;
      case StdStream::pipe: {
        UniqueFd r, w;
        if (int err = make_pipe(r, w)) return failure(err);
        if (target == 0) {
          child_ends[0] = std::move(r);
          *parent_ends[0] = std::move(w);
        } else {
          child_ends[target] = std::move(w);
          *parent_ends[target] = std::move(r);
        }
        // dup2 clears close-on-exec on the copy only: the originals close at exec.
        if (int rc = posix_spawn_file_actions_adddup2(&parts.actions_, child_ends[target].get(), target))
          return failure(rc);
        break;
      }
    }
  }
  if (!job.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&parts.actions_, job.cwd.c_str())) return failure(rc);
  }

  // A clean signal state: this process may block or ignore signals (SIGPIPE) that the child expects.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&parts.attr_, &none);
  posix_spawnattr_setsigdefault(&parts.attr_, &defaults);
  if (job.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&parts.attr_, 0);
  }
  posix_spawnattr_setflags(&parts.attr_, flags);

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

  bool search = program.find('/') == std::string::npos;
  // A program file still open for writing (just written by another thread's or process's
  // writer, or inherited by a concurrent fork) refuses exec with ETXTBSY for a moment.
  auto pause = 2ms;
  auto retry_until = Deadline::after(2s);
  for (;;) {
    pid_t pid = -1;
    int rc = search ? posix_spawnp(&pid, program.c_str(), &parts.actions_, &parts.attr_, args.data(), envp)
                    : posix_spawn(&pid, program.c_str(), &parts.actions_, &parts.attr_, args.data(), envp);
    if (rc == 0) {
      child.pid_ = pid;
      break;
    }
    if (rc != ETXTBSY || retry_until.expired()) return failure(rc);
    std::this_thread::sleep_for(pause);
    if (pause < 64ms) pause *= 2;
  }
  child.group_ = job.own_process_group;
  child.pidfd_ = open_pidfd(child.pid_);
  return child;
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)) {}

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) kill_and_reap();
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
  pidfd_.reset();
  return *status_;
}

std::optional<ExitStatus> Subprocess::wait(Deadline deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (!wait_exit(deadline)) return std::nullopt;
  return reap();
}

void Subprocess::signal(int sig) noexcept {
  // Once reaped the pid may belong to another process: never signal it then.
  if (pid_ <= 0 || status_) return;
  if (group_)
    ::killpg(pid_, sig);
  else
    ::kill(pid_, sig);
}

ExitStatus Subprocess::kill_and_reap() noexcept {
  if (pid_ <= 0) return ExitStatus{};
  signal(SIGKILL);
  return reap();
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
  } sinks[2] = {{&child.stdout_fd(), &result.out, &result.out_cut},
                {&child.stderr_fd(), &result.err, &result.err_cut}};

  auto read_some = [&](Sink& s) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(s.fd->get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = job.output_limit - std::min(job.output_limit, s.bytes->size());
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
  }

  // Whoever still holds the pipes, or the child itself when the deadline came, is in the child's
  // group; the unreaped child keeps the group's id from being reused until this kill is sent.
  if (!exited) result.timed_out = true;
  if (!exited || sinks[0].fd->get() >= 0 || sinks[1].fd->get() >= 0) child.signal(SIGKILL);
  for (Sink& s : sinks) s.fd->reset();
  in.reset();
  result.status = child.reap();
  return result;
}

bool Subprocess::has_exited_now() noexcept { return status_.has_value() || has_exited(pid_); }

}  // namespace qm::base
