#pragma once
// Outside command-line programs the hub asks for something (the vault, Tailscale): which file
// runs, and one bounded run of it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-base/subprocess.hpp"

namespace qm::hub {

// The value of the environment variable `var` when it is set, valid text and not empty; else
// `fallback`.
std::string program_from_env(const char* var, std::string_view fallback);

struct OutsideRun {
  std::vector<std::string> argv;  // argv[0]: the program as chosen by program_from_env
  base::StdStream err = base::StdStream::pipe;
  std::size_t output_limit = 0;
  std::size_t error_limit = 0;
  std::chrono::milliseconds limit{0};
};

// Runs the program to its end or to the time limit (its group killed then), standard input on the
// null device. It runs outside the workers' sandbox, so only a file that root alone can change is
// run (base::locate_trusted_program): a bare name as found in such a folder of PATH, else an
// absolute path. A failure to start gives the system's text alone, a refusal says why.
[[nodiscard]] qm::base::Result<base::RunResult> run_outside(const OutsideRun& job);

}  // namespace qm::hub
