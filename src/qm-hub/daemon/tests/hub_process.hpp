#pragma once
// A real `qm-hub serve` in a private HOME and XDG tree, its output collected.

#include <signal.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "qm-config/paths.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::hub::testing {

// A private tree for one hub user.
struct HubHome {
  qm::testing::TempDir dir;
  std::string home = dir / "home";
  std::string config = dir / "config";
  std::string data = dir / "data";
  std::string state = dir / "state";
  std::string runtime = dir / "run";

  qm::config::Paths paths() const {
    qm::config::Paths p;
    p.config = config;
    p.data = data;
    p.state = state;
    p.runtime = runtime;
    return p;
  }
  // Writes settings.toml.
  void settings(const std::string& toml) const;
  // This process's environment with the tree's HOME and XDG directories in place of its own.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
  std::vector<std::string> audit_kinds() const;
};

struct Finished {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
};

// Runs qm-hub with these arguments to its end (at most 20 s), with `input` on its standard input
// (else the null device).
Finished run_hub(const HubHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                 const std::optional<std::string>& input = std::nullopt);

class HubProcess {
 public:
  // Starts `qm-hub serve` with the arguments after "serve".
  HubProcess(const HubHome& home, std::vector<std::string> args = {"--port", "0"},
             std::vector<std::string> extra_env = {});
  ~HubProcess();

  // Waits for "qm-hub listening on ADDR box ID"; the address, or none when the process ended first.
  std::optional<std::string> wait_listening(std::chrono::milliseconds limit = qm::testing::kEventually);
  std::uint16_t port() const;
  void signal(int sig) { child_->signal(sig); }
  pid_t pid() const { return child_->pid(); }
  // Waits for the end; none when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;

 private:
  std::optional<qm::base::Subprocess> child_;
  std::thread out_reader_, err_reader_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::string address_;
};

// One GET on 127.0.0.1:port; the status line and body, or "" when nothing came back.
std::string http_get(std::uint16_t port, const std::string& path);

// A port nobody listens on right now.
std::uint16_t free_port();

}  // namespace qm::hub::testing
