#pragma once
// The words of a command line as the shell will make them: quotes and backslashes removed,
// $'...' decoded, braces expanded and $IFS split. What stays unknown until the line runs (a
// variable, a substitution, a glob) is kept in the word as a marker byte, and the tests below
// ask what such a word could be, so that rules can read it at its worst.

#include <string_view>
#include <vector>

#include "qm-agents/command_tokens.hpp"

namespace qm::agents {

// Markers for the unknown parts of a word. A literal byte of this value in the input reads as
// the marker too, which only ever makes a verdict stricter.
inline constexpr char kAnyText = '\x01';    // a variable: any text, '/' included
inline constexpr char kAnyName = '\x02';    // '*': any run of characters but '/'
inline constexpr char kAnyChar = '\x03';    // '?' or a bracket class: one character but '/'
inline constexpr char kAnyOutput = '\x07';  // a command or process substitution: any text

struct ShellReading {
  std::vector<Stage> stages;
  // Copies of the words that the raw text does not show as they are: quoted in pieces, escaped,
  // expanded or holding unknown parts.
  Words changed;
};

// What a cheap look at the characters tells of how the shell's words could differ from the plain
// reading: expands, the line holds an expansion, a glob or a brace (other words, unknown parts);
// spliced, a quote or backslash inside a word (the same words, but not as the raw text shows them).
struct ShellNeeds {
  bool expands = false;
  bool spliced = false;
};
ShellNeeds shell_needs(std::string_view text) noexcept;

// Whether the raw text could show a word otherwise than the shell makes it: an expansion, or any
// quote or backslash (even around a whole word, which a reading of raw words keeps).
bool may_read_inexactly(std::string_view text) noexcept;

// The shell's words of a line whose continuations are already joined.
ShellReading shell_reading(std::string_view text);

bool has_unknown(std::string_view word) noexcept;
// A word made only of unknown parts ("$CMD", "*"): it names nothing, so rules leave it to the
// test for names worked out at run time.
bool wholly_unknown(std::string_view word) noexcept;

// Whether some value of the word equals or begins with the literal text (a name: variables and
// substitutions may be anything), or contains it (running text: they are read as empty, so that
// "a$b" is not taken for every text there is; a glob may complete a literal four bytes in).
bool could_equal(std::string_view word, std::string_view literal) noexcept;
bool could_begin(std::string_view word, std::string_view literal) noexcept;
bool could_contain(std::string_view word, std::string_view literal) noexcept;

// could_contain for a match that begins at the known byte at (a match's first byte is known).
// glob_ends: a glob may stand for the literal's end, once four bytes of it are matched, as a
// shell pattern such as ~/.aws/cred* names the file it completes to.
bool could_contain_at(std::string_view word, std::size_t at, std::string_view literal,
                      bool glob_ends = false) noexcept;

// The same for a word among running text: its unknown parts may fill the inside of the literal
// but not stand for its first or last character ("r??t" could be "root", "*.json" is no name).
bool could_equal_inside(std::string_view word, std::string_view literal) noexcept;
bool could_begin_inside(std::string_view word, std::string_view literal) noexcept;

}  // namespace qm::agents
