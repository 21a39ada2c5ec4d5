#pragma once
// Outside programs run to their end: input, collected output and a hard time limit; and the
// desktop's accessibility switch through the gsettings program.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"

namespace qm::desktop {

struct CommandOutput {
  std::string stdout_bytes;
  bool ok = false;          // exited normally with status 0
  std::string stderr_text;  // as UTF-8 (invalid sequences replaced), trimmed
};

// Runs command[0] (looked up on PATH when it holds no '/') with the other elements as its
// arguments, never through a shell. Fails with "cannot start {}: {}" or "{} did not finish in {} s".
base::Result<CommandOutput> run_command(const std::vector<std::string>& command, std::optional<std::string> input,
                                        std::chrono::seconds limit);

inline constexpr std::string_view kA11ySchema = "org.gnome.desktop.interface";
inline constexpr std::string_view kA11yKey = "toolkit-accessibility";

// The desktop's settings through the gsettings program.
class Gsettings {
 public:
  explicit Gsettings(std::string program = "gsettings") : program_(std::move(program)) {}
  base::Result<std::string> get(std::string_view schema, std::string_view key) const;
  base::Result<void> set(std::string_view schema, std::string_view key, std::string_view value) const;

 private:
  std::string program_;
};

}  // namespace qm::desktop
