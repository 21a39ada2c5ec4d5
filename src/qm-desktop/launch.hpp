#pragma once
// Starting an application for the model: detached from this program, with its accessibility
// support switched on, never through a shell.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/result.hpp"

namespace qm::desktop {

struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the child's environment
  bool added_renderer_flag = false;
};

// Browsers and Electron programs that expose their accessibility tree only when asked to.
bool is_chromium_family(std::string_view program);

// The command is one line: a program and perhaps arguments split at white space; shell
// characters are refused. `args` follow the command's own words unchecked.
base::Result<LaunchPlan> launch_plan(std::string_view command, const std::vector<std::string>& args);

// Starts the plan's program in a session of its own with every stream on the null device and
// does not wait for it; its process id.
base::Result<std::uint32_t> launch_program(std::string_view command, const std::vector<std::string>& args);

}  // namespace qm::desktop
