#pragma once
// The built qm-desktop as a child with its three standard streams on pipes, in a private home.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"

namespace qm::desktop::testing {

inline std::string desktop_binary() { return QM_DESKTOP_BIN; }

class DesktopProcess {
 public:
  // argv without the program; env entries "NAME=value" replace or add to a clean environment
  // whose HOME and XDG directories point into `home`.
  DesktopProcess(const std::vector<std::string>& args, const std::string& home,
                 const std::vector<std::string>& extra_env = {}) {
    qm::base::SpawnSpec job;
    job.argv = {desktop_binary()};
    job.argv.insert(job.argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                 "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
                                 "XDG_RUNTIME_DIR=" + home + "/run", "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    for (const std::string& extra : extra_env) {
      std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    job.env = std::move(env);
    job.in = job.out = job.err = qm::base::StdStream::pipe;
    auto child = qm::base::Subprocess::spawn(job);
    if (!child) std::abort();
    child_.emplace(std::move(*child));
    pid_ = child_->pid();
    in_ = child_->stdin_fd().release();
    out_ = child_->stdout_fd().release();
    err_ = child_->stderr_fd().release();
  }
  ~DesktopProcess() {
    close_stdin();
    close_stdout();
    if (err_ >= 0) ::close(err_);
    // An unreaped child is ended and reaped by its handle.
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
    auto status = child_->wait(qm::base::Deadline::never());
    if (!status) return -1;
    return status->signal ? 128 + status->signal : status->code;
  }

 private:
  std::optional<qm::base::Subprocess> child_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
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
