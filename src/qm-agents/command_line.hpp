#pragma once
// The command-line reader: which reason a shell command line deserves and whether it only reads.
// A static reading of the text; nothing is run and no shell is asked.

#include <optional>
#include <string>
#include <string_view>

#include "qm-agents/risk_reason.hpp"
#include "qm-agents/words.hpp"

namespace qm::agents {

struct CommandRisk {
  std::optional<RiskReason> reason;
  // True only without a reason, with at least one stage, no complex construct and every stage
  // on the read-only list.
  bool read_only = false;
  // Runs code whose effect the text does not show: inline code that is not plainly a command, a
  // program or library named by an option or the environment, a script an editor runs.
  bool opaque = false;
  // Has another process start a program (a service manager, a scheduler, a terminal server), so
  // that it runs outside this conversation's own processes.
  bool outside = false;

  bool operator==(const CommandRisk&) const = default;
};

// What the flags mean when a command is put to the owner, in the hub and at the desk alike.
inline constexpr std::string_view kOpaqueScriptReason =
    "runs a script file or a database client, whose effect cannot be read from the command";
inline constexpr std::string_view kOutsideReason = "starts a program outside this conversation";

CommandRisk classify_command(std::string_view text);

// The reason of an argument list whose program runs another command (shells, eval, xargs, ...).
std::optional<RiskReason> classify_argv(WordSpan argv);

// The reason of a program started with this argument list, nothing joined or split by a shell:
// the per-stage rules of classify_command over the one stage the list is, and the secret-path
// test on each word.
std::optional<RiskReason> classify_argument_list(WordSpan argv);

// A word in single quotes as a POSIX shell reads it back ('\'' for a quote inside).
std::string shell_quoted(std::string_view word);

// A copy of the words from the first real program on: environment assignments and wrapper
// programs (env, nice, timeout, ...) with their options and operands are skipped.
Words strip_wrapper_programs(WordSpan argv);

bool is_interpreter(std::string_view name) noexcept;

}  // namespace qm::agents
