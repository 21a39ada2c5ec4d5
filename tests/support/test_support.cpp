/*
 * Implements the shared test helpers: temp trees that are removed even with read-only directories
 * in them, a loopback port bound without listening, children run as a fork or as a thread with
 * dropped identity, spawning without fork, whole-file reads and writes, and /proc probes of
 * descriptors, threads, memory and process state. run_as_nobody is run_in_child with the identity
 * drop done first. In both the fork and the thread helpers, exit code 97 means the identity drop
 * failed and 98 means fn threw.
 */
#include "test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qm-base/fd.hpp"
#include "qm-base/subprocess.hpp"

namespace qm::testing {

// sin_port is left 0, so bind picks a free port, and getsockname reads back which one. No listen
// follows, so connections to it are refused.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no loopback port to hold");
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { release(); }

// Setting fd_ to -1 after closing makes a second call, or the destructor after release, do
// nothing.
void RefusingPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qm-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Errors are ignored through ec. Each directory is opened up before increment descends into it, so
// a mode-0 directory can still be entered. Symlinks are skipped so that chmod never acts outside
// the tree.
TempDir::~TempDir() {
  std::error_code ec;
  // A test may leave read-only directories behind; open them up so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

int run_in_child(const std::function<int()>& fn) {
  // Flushes stdio buffers before the fork, so output still pending is not written by both
  // processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    // _exit skips exit handlers and stdio flushing, which belong to the parent.
    _exit(code);
  }
  // A child that hangs (a lock some other thread held at the fork) is ended and reported, not waited out.
  if (auto ended = qm::base::open_process_fd(pid)) {
    auto done = qm::base::wait_ready(ended.get(), POLLIN, qm::base::Deadline::after(kChildLimit));
    if (!done && done.error().code == EAGAIN) {
      std::fprintf(stderr, "run_in_child: the child ran past %llds and was killed\n",
                   static_cast<long long>(kChildLimit.count()));
      (void)qm::base::signal_process_fd(ended.get(), SIGKILL);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_as_nobody(const std::function<int()>& fn) {
  return run_in_child([&] {
    // setgroups and setgid come first, while the process is still root, because after setuid it
    // could no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 97;
    return fn();
  });
}

int run_as_nobody_thread(const std::function<int()>& fn) {
  int code = 99;
  std::thread worker([&] {
    // The raw calls change this thread's credentials only; glibc's wrappers would change every thread's.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      code = 97;
      return;
    }
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
  });
  worker.join();
  return code;
}

bool running_as_root() { return geteuid() == 0; }

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_store;
  // The strings are copied into env_store so the char pointers stay valid through posix_spawn.
  // posix_spawn does not search PATH, so argv[0] must be a path. An empty argv throws from at().
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_store) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv.at(0).c_str(), nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// open applies mode only on creation, and then filtered by umask. fchmod sets it exactly, on new
// and existing files alike.
void write_file(const std::string& path, const std::string& content, unsigned mode) {
  qm::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw std::runtime_error("cannot write " + path);
  if (!qm::base::write_all(fd.get(), content)) throw std::runtime_error("short write to " + path);
  ::fchmod(fd.get(), mode);
}

int file_mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Keeps the permission bits together with setuid, setgid and sticky, so a plain script gives
  // 0755.
  return static_cast<int>(st.st_mode & 07777);
}

int reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Skips names starting with '.', which covers "." and "..". An unreadable directory counts 0. For
// /proc/self/fd the count includes the descriptor opendir holds.
size_t entries_of(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  if (!d) return 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace

size_t open_fd_count() { return entries_of("/proc/self/fd"); }

size_t thread_count() { return entries_of("/proc/self/task"); }

std::uint64_t own_memory_kib(const std::string& key) {
  std::istringstream lines(read_file("/proc/self/status"));
  std::string line;
  while (std::getline(lines, line)) {
    // "VmRSS:   1234 kB" gives 1234, since strtoull skips the spaces and stops at " kB".
    if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

std::string source_dir() {
  const char* set = std::getenv("QM_SOURCE_DIR");
  // An empty QM_SOURCE_DIR falls back to the built-in root, just like an unset one.
  return set != nullptr && *set != '\0' ? set : QM_SOURCE_ROOT;
}

bool process_not_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The process name sits in parentheses and may itself contain ')', so the last one is used. The
  // state letter follows it after one space: "12 (sh) Z ..." is a zombie. A line that is too short
  // counts as running.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_process_not_running(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The check comes before the clock, so a process already gone gives true even with a zero limit.
  // Otherwise it polls every 10 ms.
  while (!process_not_running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qm::testing
