#pragma once
// Small helpers every component's tests share: private temp trees and forked children.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm::testing {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The uid/gid that permission tests drop to (root ignores file modes).
inline constexpr uid_t kNobody = 65534;

// How long run_in_child lets its child run before killing it.
inline constexpr std::chrono::seconds kChildLimit{300};

// Runs fn in a forked child and returns its exit code (fn's return value), or 128+signal.
// Nothing the child does reaches the parent's memory; gtest assertions in the child don't count.
// Only for a child that stays light beside live threads: under the address sanitizer the fork can
// leave an allocator lock held that the child then waits on for ever (it is killed after kChildLimit).
int run_in_child(const std::function<int()>& fn);

// Like run_in_child, but the child first drops to uid and gid kNobody. Needs root.
int run_as_nobody(const std::function<int()>& fn);

// Runs fn on a thread of this process that alone has uid and gid kNobody (with no other groups),
// and gives what it returns: for acting as another user (its sockets, connections and opened files
// are nobody's, as are the threads it starts) beside threads that are busy. Shares this process's
// memory and descriptors. Needs root.
int run_as_nobody_thread(const std::function<int()>& fn);

bool running_as_root();

// Waits for a child and gives its exit code, or 128+signal.
int reap_child(pid_t pid);

// Gone, or a zombie of some other parent (an init that reaps late): either way not running.
bool process_not_running(pid_t pid);
// Polls process_not_running until it holds or `limit` has passed.
bool wait_process_not_running(pid_t pid, std::chrono::milliseconds limit);

// Number of open descriptors of this process.
size_t open_fd_count();
// Number of threads of this process (/proc/self/task).
size_t thread_count();

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when absent.
std::uint64_t own_memory_kib(const std::string& key);

// Starts argv[0] with these arguments and the current environment plus `extra_env`
// ("NAME=value" entries); returns the pid, or -1. Safe from threaded tests: it does not fork.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// The source tree: QM_SOURCE_DIR when set (ctest sets it), else the tree this was built from, so
// that a test binary finds its scripts and fixtures from any working directory.
std::string source_dir();

// A loopback TCP port held bound but not listening: connections to it are refused (a service
// that is down) until release() frees it for the stand-in that comes up there.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
// st_mode & 07777 of path (following links), or -1 when stat fails.
int file_mode(const std::string& path);

}  // namespace qm::testing
