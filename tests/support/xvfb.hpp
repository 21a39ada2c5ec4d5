#pragma once
// A private X server for tests: Xvfb started with -displayfd so it picks a free display itself,
// and X clients (window managers, toolkits, x11-utils) started on it with lines read from their
// standard output under a deadline.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-base/subprocess.hpp"
#include "timing.hpp"

namespace qm::testing {

// One child whose standard output is read line by line.
class XClient {
 public:
  explicit XClient(qm::base::Subprocess child) : child_(std::move(child)) {}
  // The next line without its newline, or nothing at end of output or when the time is up.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kEventually);
  // Reads lines until one starts with `prefix`; gives that line.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit = kEventually);
  // Writes a line to the child's standard input (when it was started with one).
  bool write_line(const std::string& line);
  pid_t pid() const noexcept { return child_.pid(); }
  qm::base::Subprocess& process() noexcept { return child_; }

 private:
  qm::base::Subprocess child_;
  std::string buffer_;
};

class Xvfb {
 public:
  // Starts Xvfb with the screen given as WxHxD and further arguments (such as
  // {"-extension", "XTEST"}); fails when Xvfb is missing or does not come up in 10 s.
  static qm::base::Result<Xvfb> start(const std::string& screen = "1280x800x24", const std::vector<std::string>& extra = {});

  Xvfb(Xvfb&&) noexcept = default;
  Xvfb& operator=(Xvfb&&) noexcept = default;

  const std::string& display() const noexcept { return display_; }  // ":N"
  pid_t pid() const noexcept { return server_.pid(); }
  // The environment entries a client of this server gets: this process's, DISPLAY replaced.
  std::vector<std::string> client_env(const std::vector<std::string>& extra = {}) const;
  // Starts an X client on this server with standard output on a pipe (standard input on a pipe
  // when `with_stdin`).
  qm::base::Result<XClient> start_client(const std::vector<std::string>& argv, bool with_stdin = false,
                                         const std::vector<std::string>& extra_env = {}) const;
  // Runs a client to its end (within 10 s) and gives its standard output.
  qm::base::Result<std::string> run_client(const std::vector<std::string>& argv) const;

 private:
  Xvfb(qm::base::Subprocess server, std::string display) : server_(std::move(server)), display_(std::move(display)) {}
  qm::base::Subprocess server_;
  std::string display_;
};

// The small GTK window of the X11 and accessibility tests (tests/support/gtk_window.py), run by
// Debian's Python.
std::string gtk_window_script();

}  // namespace qm::testing
