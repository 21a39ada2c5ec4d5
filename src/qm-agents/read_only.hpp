#pragma once
// The programs that only read: a name, and for some programs the subcommand or arguments.

#include "qm-agents/words.hpp"

namespace qm::agents {

// Whether one invocation (its words after the wrappers) only reads.
bool classify_program_args(WordSpan stripped);

}  // namespace qm::agents
