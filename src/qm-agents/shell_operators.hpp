#pragma once
// The shell's control operators and the openings of the commands nested in a line, read once for
// every reader of a command line: the raw tokens the rules rate and the shell words of the worst
// reading are two views of the same stages, so where one view ends a stage or opens a command,
// so does the other.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::agents {

// Nesting deeper than this is read as plain characters of the innermost command.
inline constexpr std::size_t kMaxShellNesting = 1000;

enum class ShellOperator : std::uint8_t {
  none,
  separator,     // ";", "&", "&&", "||": the next stage is not piped
  line_feed,     // a separator too, but none right after another one: "a |\n b" is one pipeline
  pipe,          // "|": the next stage reads this one's output
  substitution,  // "$(", "<(", ">(": a command inside, up to its ")"
  backquote,     // "`": a command inside, up to the next "`"
};

struct OperatorAt {
  ShellOperator kind = ShellOperator::none;
  std::size_t length = 0;  // bytes the operator takes
};

// The operator at `at`: outside quotes every kind; inside double quotes only "$(" and "`" open
// a command, and nothing else is an operator.
constexpr OperatorAt operator_at(std::string_view text, std::size_t at, bool in_double_quotes = false) noexcept {
  if (at >= text.size()) return {};
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  if (c == '`') return {ShellOperator::backquote, 1};
  if (c == '$' && next == '(') return {ShellOperator::substitution, 2};
  if (in_double_quotes) return {};
  switch (c) {
    case '<':
    case '>':
      if (next == '(') return {ShellOperator::substitution, 2};
      return {};
    case '\n':
      return {ShellOperator::line_feed, 1};
    case ';':
      return {ShellOperator::separator, 1};
    case '&':
      return {ShellOperator::separator, next == '&' ? std::size_t{2} : std::size_t{1}};
    case '|':
      if (next == '|') return {ShellOperator::separator, 2};
      return {ShellOperator::pipe, 1};
    default:
      return {};
  }
}

// Reads the operator at `at` for a reader of the line, which ends stages and opens the nested
// commands its own way: true when the reader took the operator, with `at` moved past it; false
// when the bytes there are the reader's to read (no operator, or a command it does not open).
// The reader offers:
//   bool stage_begun() const     a word or a stage has begun since the last separator
//   void end_stage(bool piped)   ends the stage; the next one is piped or not
//   bool open_command()          opens the command of a substitution
//   bool take_backquote()        opens or closes a backquoted command, or drops the byte
template <class Reader>
bool take_operator(Reader& reader, std::string_view text, std::size_t& at, bool in_double_quotes = false) {
  const OperatorAt op = operator_at(text, at, in_double_quotes);
  switch (op.kind) {
    case ShellOperator::none:
      return false;
    case ShellOperator::line_feed:
      ++at;
      if (reader.stage_begun()) reader.end_stage(false);
      return true;
    case ShellOperator::separator:
    case ShellOperator::pipe:
      at += op.length;
      reader.end_stage(op.kind == ShellOperator::pipe);
      return true;
    case ShellOperator::substitution:
      if (!reader.open_command()) return false;
      at += op.length;
      return true;
    case ShellOperator::backquote:
      if (!reader.take_backquote()) return false;
      ++at;
      return true;
  }
  return false;
}

}  // namespace qm::agents
