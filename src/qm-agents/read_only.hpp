#pragma once
// The programs that only read: a name, and for some programs the subcommand or arguments.

#include "qm-agents/words.hpp"

namespace qm::agents {

// Whether one invocation (its words after the wrappers) only reads.
bool classify_program_args(WordSpan stripped);

// Whether the program only reads whatever its arguments are (ls, cat, grep ...).
bool reads_whatever_the_arguments(std::string_view name);

}  // namespace qm::agents
