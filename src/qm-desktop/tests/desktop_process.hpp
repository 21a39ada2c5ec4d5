#pragma once
// The built qm-desktop as a child with its three standard streams on pipes, in a private home.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace qm::desktop::testing {

inline std::string desktop_binary() { return QM_DESKTOP_BIN; }

class DesktopProcess {
 public:
  // argv without the program; env entries "NAME=value" replace or add to a clean environment
  // whose HOME and XDG directories point into `home`.
  DesktopProcess(const std::vector<std::string>& args, const std::string& home,
                 const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv{desktop_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                 "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
                                 "XDG_RUNTIME_DIR=" + home + "/run", "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    for (const std::string& extra : extra_env) {
      std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~DesktopProcess() {
    close_stdin();
    close_stdout();
    if (err_ >= 0) ::close(err_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // One line of standard output without its newline; "" at the end.
  std::string read_line() {
    std::string line;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        line.swap(pending_);
        return line;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  static std::string drain(int fd) {
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string read_stdout() { return pending_ + drain(out_); }
  std::string read_stderr() { return drain(err_); }
  // The exit code, or 128 + the signal that ended it.
  int wait() {
    reaped_ = true;
    return qm::testing::reap_child(pid_);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// Runs the program to its end with this input and gives (status, stdout, stderr).
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished run_desktop(const std::vector<std::string>& args, const std::string& input, const std::string& home,
                     const std::vector<std::string>& extra_env = {});

}  // namespace qm::desktop::testing
