#pragma once
// The tokenizer of the command-line reader: stages of words with their piped marks, and the
// flags for complex constructs and dangerous output redirections.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-agents/words.hpp"

namespace qm::agents {

struct Stage {
  Words words;
  bool piped = false;  // the separator before it was a single '|'
};

struct CommandTokens {
  std::vector<Stage> stages;
  bool construct = false;  // substitution, here-document, backquote, output to a file, open quote
  bool overwrite = false;  // an output redirection to a dangerous write target
  // The targets of the top level's output redirections (not /dev/null), with the index of the
  // stage they belong to.
  std::vector<std::pair<std::size_t, std::string>> redirects;
};

// The command's own stages, read as the shell's top level.
CommandTokens tokenize_command(std::string_view text);

// The commands nested inside the text: in command and process substitutions, backquotes,
// subshells and groups, each a stage of its own; the flags are those of their redirections.
CommandTokens nested_commands(std::string_view text);

// The text with every backslash-newline pair removed.
std::string join_line_continuations(std::string_view text);

}  // namespace qm::agents
