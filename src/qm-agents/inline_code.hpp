#pragma once
// Code handed to an interpreter on its command line (python3 -c, node -e, perl -e ...): where it
// is, and whether it is plain enough to read. Code that only prints literals and computes with a
// few pure functions can be read; anything else (a module, a dynamic lookup, a name not on the
// short list) can do whatever a script file can, and is read as one.

#include <optional>
#include <string_view>

#include "qm-agents/words.hpp"

namespace qm::agents {

// The inline code of an interpreter's argument list, when it is given one; the words are the
// ones after the program.
std::optional<std::string_view> inline_code(std::string_view interpreter, WordSpan args);

// Whether the code only uses literals, operators, variables and the harmless names.
bool plainly_harmless_code(std::string_view code);

}  // namespace qm::agents
