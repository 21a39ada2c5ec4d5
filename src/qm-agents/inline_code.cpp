#include "qm-agents/inline_code.hpp"

#include <unordered_set>


namespace qm::agents {
namespace {

bool is_ident_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) noexcept { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// Names that print, compute or steer control flow and reach nothing outside the interpreter.
bool harmless_name(std::string_view name) {
  static const std::unordered_set<std::string_view, NameHash> kNames = {
      // printing
      "print", "printf", "say", "puts", "p", "pp", "echo", "console", "log", "error", "warn", "info",
      // control flow and declarations
      "if", "else", "elif", "elsif", "unless", "while", "for", "foreach", "in", "of", "and", "or", "not", "is",
      "next", "last", "break", "continue", "return", "let", "const", "var", "my", "local", "def", "end", "do",
      "then", "lambda", "function", "typeof", "new",
      // values
      "True", "False", "None", "true", "false", "null", "nil", "undefined", "NaN", "Infinity",
      // pure functions and methods on values
      "len", "str", "int", "float", "range", "sum", "min", "max", "abs", "round", "sorted", "reversed", "repr",
      "list", "dict", "tuple", "set", "bool", "enumerate", "zip", "map", "filter", "chr", "ord", "hex", "bin",
      "upper", "lower", "strip", "rstrip", "lstrip", "replace", "startswith", "endswith", "split", "join",
      "format", "count", "find", "index", "items", "keys", "values", "append", "extend", "sort", "reverse",
      "Math", "JSON", "stringify", "parse", "Number", "String", "Array", "length", "toFixed", "toString",
      "toUpperCase", "toLowerCase", "trim", "slice", "push", "pop", "floor", "ceil", "sqrt", "pow", "random",
      "chomp", "chop", "lc", "uc", "substr", "sprintf", "scalar", "defined", "exists", "grep", "sum0", "time",
      "to_s", "to_i", "each", "times", "upto", "size", "first", "inspect", "math", "pi",
      // string prefixes (f"", r"", b"") and the fields of awk-like loops
      "f", "r", "b", "u", "rb", "br", "fr", "rf", "F", "_", "BEGIN", "END", "NR", "NF", "FS", "OFS", "RS", "ARGV"};
  return kNames.contains(name);
}

// The end of a quoted literal that begins at i (the quote), and whether it holds code: braces
// ({...}, ${...}, #{...}) inside a literal are interpolation in several of the languages.
struct Literal {
  std::size_t end = 0;  // one past the closing quote
  std::string_view inside;
};

Literal literal_at(std::string_view code, std::size_t i) {
  const char q = code[i];
  std::size_t j = i + 1;
  while (j < code.size() && code[j] != q) j += code[j] == '\\' ? 2 : 1;
  std::size_t close = std::min(j, code.size());
  return {std::min(close + 1, code.size()), code.substr(i + 1, close - i - 1)};
}

bool braces_harmless(std::string_view inside);

// Perl and Ruby match and substitution literals: s/a/b/flags, tr/a/b/, y///, m/x/, qr/x/.
// Gives the index after the literal, or 0 when none begins at i; e_flag is set by s///e.
std::size_t regex_literal(std::string_view code, std::size_t i, std::string_view name, bool& e_flag) {
  std::size_t parts = (name == "s" || name == "tr" || name == "y") ? 2 : (name == "m" || name == "qr") ? 1 : 0;
  if (parts == 0 || i >= code.size()) return 0;
  char d = code[i];
  if (is_ident_char(d) || d == ' ' || d == '(' || d == ')' || d == ',' || d == ';' || d == '=' || d == '.') return 0;
  char close = d == '{' ? '}' : d == '(' ? ')' : d == '[' ? ']' : d == '<' ? '>' : d;
  std::size_t j = i + 1;
  for (std::size_t part = 0; part < parts; ++part) {
    while (j < code.size() && code[j] != close) j += code[j] == '\\' ? 2 : 1;
    if (j >= code.size()) return code.size();
    ++j;
    if (part + 1 < parts && close != d) {
      // s{a}{b}: the second part has its own pair of brackets.
      if (j < code.size() && code[j] == d) ++j;
    }
  }
  while (j < code.size() && is_ident_char(code[j])) {
    if (code[j] == 'e' && name == "s") e_flag = true;
    ++j;
  }
  return j;
}

bool code_harmless(std::string_view code) {
  char previous = 0;  // the last character that was not blank
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c == '\'' || c == '"' || c == '`') {
      Literal lit = literal_at(code, i);
      // A backquote runs a command in Perl, Ruby and PHP; the caller reads those first.
      if (c == '`' && !braces_harmless(lit.inside)) return false;
      if (c != '`' && !braces_harmless(lit.inside)) return false;
      i = lit.end;
      previous = c;
      continue;
    }
    if (c == '/' && (previous == 0 || previous == '(' || previous == '~' || previous == ',' || previous == '=' ||
                     previous == '!' || previous == '{' || previous == ';' || previous == '&' || previous == '|')) {
      // A regular expression literal where an operand is expected.
      std::size_t j = i + 1;
      while (j < code.size() && code[j] != '/') j += code[j] == '\\' ? 2 : 1;
      i = std::min(j + 1, code.size());
      previous = '/';
      continue;
    }
    if (c == '$' || c == '@' || c == '%') {
      // A variable; the environment is the one that reaches outside.
      std::size_t j = i + 1;
      while (j < code.size() && is_ident_char(code[j])) ++j;
      std::string_view name = code.substr(i + 1, j - i - 1);
      if (name == "ENV" || name == "INC" || name == "SIG" || name == "0") return false;
      i = std::max(j, i + 1);
      previous = 'a';
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < code.size() && (is_ident_char(code[i]) || code[i] == '.')) ++i;
      previous = '0';
      continue;
    }
    if (is_ident_start(c)) {
      std::size_t j = i;
      while (j < code.size() && is_ident_char(code[j])) ++j;
      std::string_view name = code.substr(i, j - i);
      bool e_flag = false;
      if (std::size_t after = regex_literal(code, j, name, e_flag)) {
        if (e_flag) return false;
        i = after;
        previous = '/';
        continue;
      }
      // The words that may read as an operator before a regular expression.
      if (!harmless_name(name)) return false;
      i = j;
      previous = is_one_of(name, {"if", "unless", "and", "or", "not", "while", "split", "grep"}) ? '(' : 'a';
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\n') previous = c;
    ++i;
  }
  return true;
}

bool braces_harmless(std::string_view inside) {
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] != '{') continue;
    std::size_t close = inside.find('}', i + 1);
    if (close == std::string_view::npos) close = inside.size();
    if (!code_harmless(inside.substr(i + 1, close - i - 1))) return false;
    i = close;
  }
  return true;
}

// The option letters that give inline code, and those that take some other value, per language.
struct CodeLetters {
  std::string_view code;
  std::string_view value;
};

CodeLetters code_letters(std::string_view name) {
  if (name == "python" || name == "python3" || (name.size() >= 8 && name.starts_with("python3."))) return {"c", "WXm"};
  if (is_one_of(name, {"node", "nodejs", "bun"})) return {"ep", "r"};
  if (name == "perl") return {"eE", "MmIiFlx0CdD"};
  if (name == "ruby") return {"e", "IrEKFCTxW0"};
  if (name == "php") return {"rBRE", "cdfzt"};
  if (is_one_of(name, {"lua", "luajit"})) return {"e", "l"};
  return {};
}

}  // namespace

std::optional<std::string_view> inline_code(std::string_view interpreter, WordSpan args) {
  if (interpreter == "deno" && !args.empty() && args.front() == "eval") {
    for (std::size_t k = 1; k < args.size(); ++k) {
      if (args[k].empty() || args[k].front() != '-') return std::string_view(args[k]);
    }
    return std::nullopt;
  }
  const CodeLetters letters = code_letters(interpreter);
  if (letters.code.empty()) return std::nullopt;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view w = args[k];
    if (w.empty() || w.front() != '-' || w == "-" || w == "--") return std::nullopt;  // a script or stdin
    if (w.starts_with("--")) {
      if (is_long_option(w, "--eval") || is_long_option(w, "--print")) {
        auto eq = w.find('=');
        if (eq != std::string_view::npos) return w.substr(eq + 1);
        return k + 1 < args.size() ? std::optional<std::string_view>(args[k + 1]) : std::nullopt;
      }
      continue;
    }
    for (std::size_t c = 1; c < w.size(); ++c) {
      if (letters.value.find(w[c]) != std::string_view::npos) {
        if (c + 1 == w.size()) ++k;  // its value is the next word
        break;
      }
      if (letters.code.find(w[c]) == std::string_view::npos) continue;
      if (c + 1 < w.size()) return w.substr(c + 1);
      return k + 1 < args.size() ? std::optional<std::string_view>(args[k + 1]) : std::nullopt;
    }
  }
  return std::nullopt;
}

bool plainly_harmless_code(std::string_view code) { return code_harmless(code); }

}  // namespace qm::agents
