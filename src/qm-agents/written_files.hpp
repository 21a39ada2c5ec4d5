#pragma once
// The files a program writes because its command line names them: an output option (sort -o,
// curl -o), a target directory (cp -t), the operands of an editor or of tee, an editing script's
// write commands (sed w). Redirections are the command-line reader's; this is what the program
// itself opens.

#include <string_view>

#include "qm-agents/words.hpp"

namespace qm::agents {

// The files written by one invocation (its words after the wrappers), as they are spelled; a
// directory a file is copied into is joined with the file's name.
Words files_written(WordSpan stripped);

// The files an HTTP client saves a download to (curl -o / -O, wget's default and -O / -P).
Words files_downloaded(WordSpan stripped);

// A sed script's commands: what its 'e' commands run, the files its 'w' commands write, and
// whether it runs text the line does not show (s///e, e with no command).
struct SedScript {
  Words runs;
  Words writes;
  bool runs_unknown = false;
};
SedScript read_sed_script(std::string_view script);

// The scripts of a sed call (-e, --expression, or the first operand) and whether one comes from
// a file (-f), which the line does not show.
struct SedCall {
  Words scripts;
  bool from_file = false;
  Words operands;  // the files it reads, and edits with -i
};
SedCall read_sed_call(WordSpan args);

// A git configuration key whose value names a program, a command, a hook folder or another
// configuration to include, or sends pushes elsewhere.
bool git_key_names_program(std::string_view key);

}  // namespace qm::agents
