#pragma once
// Starting an application for the model or the person: checked into a plan first, then started
// detached in its own session with accessibility switched on and without this process's secrets.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/result.hpp"

namespace qm::desktop {

class LaunchPlan;

// Refuses shell characters in the command line, splits it at white space, adds the renderer's
// accessibility switch for browsers and Electron applications.
[[nodiscard]] qm::base::Result<LaunchPlan> launch_plan(std::string_view command, const std::vector<std::string>& args);

// A launch that passed launch_plan's checks; only launch_plan makes one.
class LaunchPlan {
 public:
  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  bool added_renderer_flag() const { return added_renderer_flag_; }

 private:
  friend qm::base::Result<LaunchPlan> launch_plan(std::string_view command, const std::vector<std::string>& args);
  LaunchPlan() = default;
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool added_renderer_flag_ = false;
};

// Chromium, Chrome, Brave, Edge, VS Code, Slack and the other Chromium and Electron programs.
bool is_chromium_family(std::string_view program);

// Whether a variable of this name holds a secret a launched program must not inherit.
bool is_secret_variable(std::string_view name);

// Starts the planned program (its absolute path found on PATH) detached: standard streams on the
// null device, a new session, the secrets of this environment dropped, reaped in the background.
[[nodiscard]] qm::base::Result<std::uint32_t> launch_program(std::string_view command,
                                                                           const std::vector<std::string>& args);

// `launch` of the command line: drops leading "--" elements.
std::vector<std::string> split_launch_args(const std::vector<std::string>& rest);
// `qm-desktop launch [--] PROGRAM [ARGS...]`: the exit status.
int run_launch_command(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err);

}  // namespace qm::desktop
