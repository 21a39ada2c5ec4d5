#include "qm-agents/shell_words.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "qm-agents/shell_operators.hpp"
#include "qm-agents/unicode_text.hpp"
#include "qm-base/utf8.hpp"

namespace qm::agents {
namespace {

// In a word being built: the next byte is literal (it was quoted or escaped), and a place where
// an unquoted $IFS splits the word.
constexpr char kQuoted = '\x04';
constexpr char kSplit = '\x05';
constexpr char kQuotes = '\x08';  // a quote was here: the word exists even when it is empty

// Brace expansion is done in full only for a word short enough and with few enough results;
// past that its groups read as unknown text.
constexpr std::size_t kMaxBraceWord = 4096;
constexpr std::size_t kMaxBraceWords = 64;
// How far an unquoted '[' looks for the ']' that makes it a bracket class.
constexpr std::size_t kMaxBracket = 32;
// Variables whose values are remembered, at most.
constexpr std::size_t kMaxVariables = 64;

bool is_marker(char c) noexcept { return c == kAnyText || c == kAnyName || c == kAnyChar || c == kAnyOutput; }

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n'; }

bool is_name_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9'); }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_quoted(std::string& out, char c) {
  out.push_back(kQuoted);
  out.push_back(c);
}

void append_quoted(std::string& out, std::string_view s) {
  for (char c : s) append_quoted(out, c);
}

// The unquoted brace groups of an encoded word: opening and closing positions, and whether the
// group expands (a comma at its own level, or "..").
struct BraceGroup {
  std::size_t open = 0;
  std::size_t close = 0;
  std::size_t commas = 0;
  bool range = false;
};

std::vector<BraceGroup> brace_groups(std::string_view w) {
  std::vector<BraceGroup> done;
  std::vector<BraceGroup> open;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c == kQuoted) {
      ++i;
      continue;
    }
    if (c == '{') {
      open.push_back(BraceGroup{i, 0, 0, false});
    } else if (c == '}' && !open.empty()) {
      BraceGroup g = open.back();
      open.pop_back();
      g.close = i;
      if (g.commas > 0 || g.range) done.push_back(g);
    } else if (c == ',' && !open.empty()) {
      ++open.back().commas;
    } else if (c == '.' && !open.empty() && i + 1 < w.size() && w[i + 1] == '.') {
      open.back().range = true;
    }
  }
  return done;
}

// The first expanding group that no other group encloses.
const BraceGroup* first_outer(const std::vector<BraceGroup>& groups) {
  const BraceGroup* best = nullptr;
  for (const auto& g : groups) {
    if (best == nullptr || g.open < best->open) best = &g;
  }
  return best;
}

void expand_braces(const std::string& w, std::vector<std::string>& out) {
  auto groups = brace_groups(w);
  const BraceGroup* g = first_outer(groups);
  if (g == nullptr) {
    out.push_back(w);
    return;
  }
  std::string prefix = w.substr(0, g->open);
  std::string suffix = w.substr(g->close + 1);
  if (g->commas == 0) {
    // A sequence such as {1..9}: its values are not worth spelling out.
    expand_braces(prefix + kAnyName + suffix, out);
    return;
  }
  int depth = 0;
  std::size_t start = g->open + 1;
  for (std::size_t i = g->open + 1; i <= g->close; ++i) {
    char c = w[i];
    if (c == kQuoted) {
      ++i;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && depth > 0 && i != g->close) {
      --depth;
      continue;
    }
    if ((c == ',' && depth == 0) || i == g->close) {
      expand_braces(prefix + w.substr(start, i - start) + suffix, out);
      start = i + 1;
    }
  }
}

// Every group replaced by unknown text, in one pass.
std::string braces_unknown(std::string_view w, const std::vector<BraceGroup>& groups) {
  std::vector<char> skip(w.size(), 0);
  for (const auto& g : groups) {
    skip[g.open] = 1;
    for (std::size_t i = g.open + 1; i <= g.close; ++i) skip[i] = 2;
  }
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (skip[i] == 1) out.push_back(kAnyText);
    if (skip[i] == 0) out.push_back(w[i]);
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) { frames_.push_back(Frame{}); }

  ShellReading run() {
    while (i_ < t_.size()) step();
    while (frames_.size() > 1) close();
    end_stage(false);
    return std::move(out_);
  }

  // The operator reader's hooks.
  bool stage_begun() const { return frames_.back().started || !frames_.back().stage.empty(); }

  void end_stage(bool next_piped) {
    end_word();
    Frame& f = top();
    if (frames_.size() == 1) remember_assignments(f.stage);
    if (!f.stage.empty()) out_.stages.push_back(Stage{std::move(f.stage), f.piped});
    f.stage.clear();
    f.piped = next_piped;
  }

  bool open_command() {
    if (!can_open()) return false;
    open(Kind::paren);
    return true;
  }

  bool take_backquote() {
    if (top().kind == Kind::backquote) {
      close();
      return true;
    }
    if (!can_open()) return false;
    open(Kind::backquote);
    return true;
  }

 private:
  enum class Quote : std::uint8_t { none, dbl };
  enum class Kind : std::uint8_t { top, paren, backquote };

  struct Frame {
    Kind kind = Kind::top;
    Quote quote = Quote::none;
    std::string word;  // encoded
    bool started = false;
    bool escaped = false;  // a backslash, $'...' or an expansion made part of the word
    Words stage;
    bool piped = false;
  };

  Frame& top() { return frames_.back(); }
  char at(std::size_t k) const { return k < t_.size() ? t_[k] : '\0'; }

  void end_word() {
    Frame& f = top();
    if (!f.started) return;
    f.started = false;
    std::string w = std::move(f.word);
    f.word.clear();
    const bool escaped = std::exchange(f.escaped, false);
    if (w.find('{') == std::string::npos) {
      // The common case: no braces to expand.
      const std::size_t before = f.stage.size();
      decode(w, f.stage);
      if (escaped || !verbatim_form(w)) {
        for (std::size_t k = before; k < f.stage.size(); ++k) out_.changed.push_back(f.stage[k]);
      }
      return;
    }
    std::vector<std::string> expanded;
    auto groups = brace_groups(w);
    std::size_t product = 1;
    for (const auto& g : groups) {
      product *= g.commas + 1;
      if (product > kMaxBraceWords) break;
    }
    if (groups.empty()) {
      expanded.push_back(std::move(w));
    } else {
      if (w.size() <= kMaxBraceWord && product <= kMaxBraceWords) {
        expand_braces(w, expanded);
      } else {
        expanded.push_back(braces_unknown(w, groups));
      }
    }
    const std::size_t before = f.stage.size();
    for (const auto& e : expanded) decode(e, f.stage);
    for (std::size_t k = before; k < f.stage.size(); ++k) out_.changed.push_back(f.stage[k]);
  }

  // A word that the raw text shows as it is: plain bytes, or one quoted piece of plain bytes.
  static bool verbatim_form(std::string_view e) {
    if (e.empty()) return true;
    std::size_t i = 0;
    if (e.front() == kQuotes) {
      for (i = 1; i < e.size(); i += 2) {
        if (e[i] != kQuoted) return false;
      }
      return true;
    }
    for (char c : e) {
      if (c == kQuoted || c == kQuotes || c == kSplit || is_marker(c)) return false;
    }
    return true;
  }

  // An encoded word into its words: split at unquoted $IFS, escapes removed. A word that was
  // only quotes stays as one empty word.
  static void decode(std::string_view e, Words& stage) {
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      char c = e[i];
      if (c == kQuoted) {
        if (i + 1 < e.size()) cur.push_back(e[++i]);
        continue;
      }
      if (c == kQuotes) {
        quoted = true;
        continue;
      }
      if (c == kSplit) {
        if (!cur.empty() || quoted) stage.push_back(std::move(cur));
        cur.clear();
        quoted = false;
        continue;
      }
      cur.push_back(c);
    }
    if (!cur.empty() || quoted) stage.push_back(std::move(cur));
  }

  // A variable set by a stage of its own (a=x, export a=x) keeps its value for the rest of the
  // line; one set twice, or to something unknown, is unknown again.
  void remember_assignments(const Words& stage) {
    std::size_t from = !stage.empty() && is_one_of(stage.front(), {"export", "declare", "typeset", "local",
                                                                     "readonly"})
                           ? 1
                           : 0;
    for (std::size_t k = from; k < stage.size(); ++k) {
      const auto& w = stage[k];
      auto eq = w.find('=');
      if (eq == std::string::npos || eq == 0) return;
      for (std::size_t c = 0; c < eq; ++c) {
        if (!is_name_char(w[c])) return;
      }
    }
    for (std::size_t k = from; k < stage.size(); ++k) {
      const auto& w = stage[k];
      auto eq = w.find('=');
      std::string name = w.substr(0, eq);
      std::string value = w.substr(eq + 1);
      auto [it, fresh] = variables_.try_emplace(std::move(name), Variable{value, true});
      if (!fresh || has_unknown(value) || variables_.size() > kMaxVariables) it->second.known = false;
    }
  }

  void open(Kind kind) {
    Frame& f = top();
    f.word.push_back(kAnyOutput);
    f.started = true;
    frames_.push_back(Frame{});
    frames_.back().kind = kind;
  }

  void close() {
    end_stage(false);
    frames_.pop_back();
  }

  bool can_open() const { return frames_.size() < kMaxShellNesting; }

  // A parameter expansion at i_ ('$' followed by a name, '{', a digit or a special character).
  // Returns false when the '$' is an ordinary character.
  bool expansion(bool quoted) {
    char n = at(i_ + 1);
    std::string_view name;
    std::size_t end;
    if (n == '{') {
      int depth = 0;
      std::size_t j = i_ + 1;
      for (; j < t_.size(); ++j) {
        if (t_[j] == '{') ++depth;
        if (t_[j] == '}' && --depth == 0) break;
      }
      end = std::min(j + 1, t_.size());
      name = t_.substr(i_ + 2, (j < t_.size() ? j : t_.size()) - (i_ + 2));
    } else if (is_name_start(n)) {
      std::size_t j = i_ + 1;
      while (j < t_.size() && is_name_char(t_[j])) ++j;
      end = j;
      name = t_.substr(i_ + 1, j - i_ - 1);
    } else if ((n >= '0' && n <= '9') || n == '@' || n == '*' || n == '#' || n == '?' || n == '$' || n == '!' ||
               n == '-') {
      end = i_ + 2;
      name = t_.substr(i_ + 1, 1);
    } else {
      return false;
    }
    Frame& f = top();
    f.started = true;
    f.escaped = true;
    if (name == "IFS") {
      if (quoted) {
        append_quoted(f.word, " \t\n");
      } else {
        f.word.push_back(kSplit);
      }
    } else if (name == "HOME") {
      // The home folder: the rules name it as "~".
      append_quoted(f.word, "~");
    } else if (auto it = variables_.empty() ? variables_.end() : variables_.find(std::string(name));
               it != variables_.end() && it->second.known && substituted_ + it->second.value.size() <= t_.size()) {
      // Values are spelled out up to the length of the line itself, which keeps the reading linear.
      substituted_ += it->second.value.size();
      for (char c : it->second.value) {
        if (!quoted && is_blank(c)) {
          f.word.push_back(kSplit);
        } else {
          append_quoted(f.word, c);
        }
      }
    } else {
      f.word.push_back(kAnyText);
    }
    i_ = end;
    return true;
  }

  // $'...' at i_: the escapes decoded as bash does.
  void ansi_c() {
    Frame& f = top();
    f.started = true;
    f.escaped = true;
    std::size_t j = i_ + 2;
    while (j < t_.size() && t_[j] != '\'') {
      char c = t_[j];
      if (c != '\\' || j + 1 >= t_.size()) {
        append_quoted(f.word, c);
        ++j;
        continue;
      }
      char e = t_[j + 1];
      j += 2;
      auto simple = [&](char v) { append_quoted(f.word, v); };
      switch (e) {
        case 'a': simple('\a'); break;
        case 'b': simple('\b'); break;
        case 'e':
        case 'E': simple('\x1b'); break;
        case 'f': simple('\f'); break;
        case 'n': simple('\n'); break;
        case 'r': simple('\r'); break;
        case 't': simple('\t'); break;
        case 'v': simple('\v'); break;
        case '\\':
        case '\'':
        case '"':
        case '?': simple(e); break;
        case 'c':
          if (j < t_.size()) simple(static_cast<char>(t_[j++] & 0x1f));
          break;
        case 'x':
        case 'u':
        case 'U': {
          std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t v = 0;
          std::size_t k = 0;
          while (k < max && j < t_.size() && hex_value(t_[j]) >= 0) {
            v = v * 16 + static_cast<std::uint32_t>(hex_value(t_[j]));
            ++j;
            ++k;
          }
          if (k == 0) {
            append_quoted(f.word, '\\');
            append_quoted(f.word, e);
          } else if (e == 'x') {
            simple(static_cast<char>(v));
          } else {
            std::string utf8;
            qm::base::append_utf8(utf8, v <= 0x10FFFF ? static_cast<char32_t>(v) : U'\uFFFD');
            append_quoted(f.word, utf8);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            std::uint32_t v = static_cast<std::uint32_t>(e - '0');
            for (int k = 0; k < 2 && j < t_.size() && t_[j] >= '0' && t_[j] <= '7'; ++k) v = v * 8 + (t_[j++] - '0');
            simple(static_cast<char>(v & 0xff));
          } else {
            append_quoted(f.word, '\\');
            append_quoted(f.word, e);
          }
      }
    }
    i_ = std::min(j + 1, t_.size());
  }

  void step() {
    Frame& f = top();
    const char c = t_[i_];
    if (f.quote == Quote::dbl) {
      if (c == '"') {
        f.quote = Quote::none;
        ++i_;
        return;
      }
      if (c == '\\') {
        f.escaped = true;
        char n = at(i_ + 1);
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          append_quoted(f.word, n);
          i_ += 2;
        } else {
          append_quoted(f.word, c);
          ++i_;
        }
        return;
      }
      if (take_operator(*this, t_, i_, true)) return;
      if (c == '$' && expansion(true)) return;
      append_quoted(f.word, c);
      ++i_;
      return;
    }
    if (take_operator(*this, t_, i_)) return;
    switch (c) {
      case ' ':
      case '\t':
        ++i_;
        return end_word();
      case '(':
        ++i_;
        return end_stage(false);
      case ')':
        ++i_;
        if (f.kind == Kind::paren) return close();
        return end_stage(false);
      case '<':
      case '>':
        end_word();
        ++i_;
        while (i_ < t_.size() && (t_[i_] == '>' || t_[i_] == '<' || t_[i_] == '&' || t_[i_] == '|')) ++i_;
        return;
      case '\'': {
        f.started = true;
        f.word.push_back(kQuotes);
        std::size_t j = i_ + 1;
        while (j < t_.size() && t_[j] != '\'') append_quoted(f.word, t_[j++]);
        i_ = std::min(j + 1, t_.size());
        return;
      }
      case '"':
        f.started = true;
        f.word.push_back(kQuotes);
        f.quote = Quote::dbl;
        ++i_;
        return;
      case '\\':
        f.started = true;
        f.escaped = true;
        if (i_ + 1 < t_.size()) {
          append_quoted(f.word, t_[i_ + 1]);
          i_ += 2;
        } else {
          append_quoted(f.word, c);
          ++i_;
        }
        return;
      case '$':
        if (at(i_ + 1) == '"') {
          ++i_;
          return;
        }
        if (at(i_ + 1) == '\'') {
          f.word.push_back(kQuotes);
          return ansi_c();
        }
        if (expansion(false)) return;
        break;
      case '*':
        f.word.push_back(kAnyName);
        f.started = true;
        ++i_;
        return;
      case '?':
        f.word.push_back(kAnyChar);
        f.started = true;
        ++i_;
        return;
      case '[': {
        // A bracket class when a ']' closes it within the word.
        std::size_t j = i_ + 2;  // "[]...]" holds a ']' of its own
        std::size_t limit = std::min(t_.size(), i_ + kMaxBracket);
        while (j < limit && t_[j] != ']' && !is_blank(t_[j]) && t_[j] != ';' && t_[j] != '|' && t_[j] != '&') ++j;
        char first = at(i_ + 1);
        bool opens = i_ + 1 < t_.size() && !is_blank(first) && first != ';' && first != '|' && first != '&';
        if (opens && j < limit && t_[j] == ']') {
          f.word.push_back(kAnyChar);
          f.started = true;
          i_ = j + 1;
          return;
        }
        break;
      }
      default:
        break;
    }
    f.word.push_back(c);
    f.started = true;
    ++i_;
  }

  struct Variable {
    std::string value;
    bool known = false;
  };

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_;
  ShellReading out_;
  std::unordered_map<std::string, Variable> variables_;
  std::size_t substituted_ = 0;
};

// The bits k of a literal (up to 63 bytes) for which literal[k] is one the unknown part can be.
std::uint64_t mask_of(std::string_view lit, char c, bool names) noexcept {
  std::uint64_t m = 0;
  for (std::size_t k = 0; k < lit.size(); ++k) {
    char l = lit[k];
    bool fits = (c == kAnyText || c == kAnyOutput) ? names : (c == kAnyName || c == kAnyChar) ? l != '/' : l == c;
    if (fits) m |= std::uint64_t{1} << k;
  }
  return m;
}

bool is_run(char c) noexcept { return c == kAnyText || c == kAnyName || c == kAnyOutput; }

// One pass of a small automaton over the word: the set of how much of the literal the word's
// values can have matched so far. anchored: the match must start at the word's first byte.
// Returns the set after the whole word.
// names: a variable or substitution may be any text (a program's name); otherwise it is read as
// empty, one of its values, so that it neither makes nor breaks a match in running text.
// glob_ends: a glob may stand for the literal's last characters once four of its bytes are
// matched ("~/.aws/cred*" names the credentials file; "id*" is too little to name "id_rsa").
std::uint64_t run(std::string_view word, std::string_view lit, bool anchored, bool* found, bool names,
                  bool edges_known, bool glob_ends = false) noexcept {
  const std::uint64_t all = lit.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lit.size()) - 1;
  const std::uint64_t done = std::uint64_t{1} << lit.size();
  std::uint64_t s = 1;
  char previous = 0;
  for (char c : word) {
    if (is_run(c) && (previous == c || previous == kAnyText || previous == kAnyOutput)) continue;
    previous = c;
    const std::uint64_t restart = anchored ? 0 : 1;
    if (!is_marker(c) && s == 1 && !anchored && lit.front() != c) continue;
    std::uint64_t m = mask_of(lit, c, names) & all;
    // In running text an unknown part may fill the inside of a match but not begin or end it, so
    // that "*.json" is not read as "secrets.json".
    if (edges_known && is_marker(c)) {
      const bool may_end = glob_ends && (c == kAnyName || c == kAnyChar) && (s >> 4) != 0;
      m &= ~(std::uint64_t{1} | (may_end ? 0 : std::uint64_t{1} << (lit.size() - 1)));
    }
    if (is_run(c)) {
      std::uint64_t before;
      do {
        before = s;
        s |= restart | ((s & m) << 1);
      } while (s != before);
    } else {
      s = restart | ((s & m) << 1);
    }
    if (s & done) {
      if (found) *found = true;
      if (!anchored) return s;
    }
    if (s == 0) return 0;
  }
  return s;
}

}  // namespace

ShellNeeds shell_needs(std::string_view text) noexcept {
  // The bytes that matter outside quotes; every other byte is passed over at once.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("$`*?[{\\'\"<>\x01\x02\x03\x07")) t[c] = true;
    return t;
  }();
  ShellNeeds needs;
  auto inside_word = [&](std::size_t k) {
    if (k >= text.size()) return false;
    char c = text[k];
    return !is_blank(c) && c != ';' && c != '|' && c != '&' && c != '(' && c != ')' && c != '<' && c != '>' &&
           c != '=';
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !kSpecial[static_cast<unsigned char>(text[i])]) ++i;
    if (i >= n) break;
    char c = text[i];
    switch (c) {
      case '\\':
        needs.spliced = true;
        i += 2;
        continue;
      case '<':
      case '>':
        // Process substitution.
        if (i + 1 < n && text[i + 1] == '(') {
          needs.expands = true;
          return needs;
        }
        ++i;
        continue;
      case '\'': {
        needs.spliced = needs.spliced || (i > 0 && inside_word(i - 1));
        std::size_t close = text.find('\'', i + 1);
        if (close == std::string_view::npos) return needs;
        needs.spliced = needs.spliced || inside_word(close + 1);
        i = close + 1;
        continue;
      }
      case '"': {
        needs.spliced = needs.spliced || (i > 0 && inside_word(i - 1));
        std::size_t k = i + 1;
        for (; k < n && text[k] != '"'; ++k) {
          if (text[k] == '$' || text[k] == '`') {
            needs.expands = true;
            return needs;
          }
          if (text[k] == '\\') {
            needs.spliced = true;
            ++k;
          }
        }
        if (k >= n) return needs;
        needs.spliced = needs.spliced || inside_word(k + 1);
        i = k + 1;
        continue;
      }
      default:
        needs.expands = true;
        return needs;
    }
  }
  return needs;
}

bool may_read_inexactly(std::string_view text) noexcept {
  if (text.find_first_of("'\"\\") != std::string_view::npos) return true;
  return shell_needs(text).expands;
}

ShellReading shell_reading(std::string_view text) { return Reader(text).run(); }

bool has_unknown(std::string_view word) noexcept {
  for (char c : word) {
    if (is_marker(c)) return true;
  }
  return false;
}

bool wholly_unknown(std::string_view word) noexcept {
  if (word.empty()) return false;
  for (char c : word) {
    if (!is_marker(c)) return false;
  }
  return true;
}

bool could_equal(std::string_view word, std::string_view literal) noexcept {
  if (!has_unknown(word)) return word == literal;
  if (literal.size() >= 64) return true;
  if (literal.empty() || (!is_marker(word.front()) && word.front() != literal.front()) ||
      (!is_marker(word.back()) && word.back() != literal.back())) {
    return literal.empty() && wholly_unknown(word);
  }
  std::size_t least = 0;
  for (char c : word) least += is_run(c) ? 0 : 1;
  if (least > literal.size()) return false;
  return (run(word, literal, true, nullptr, true, false) >> literal.size()) & 1;
}

bool could_begin(std::string_view word, std::string_view literal) noexcept {
  if (!has_unknown(word)) return word.starts_with(literal);
  if (literal.empty()) return true;
  if (literal.size() >= 64) return true;
  bool found = false;
  run(word, literal, true, &found, true, false);
  return found;
}

bool could_contain(std::string_view word, std::string_view literal) noexcept {
  if (!has_unknown(word)) return contains(word, literal);
  if (literal.empty()) return true;
  if (literal.size() >= 64) return true;
  bool found = false;
  run(word, literal, false, &found, false, true, true);
  return found;
}

bool could_contain_at(std::string_view word, std::size_t at, std::string_view literal, bool glob_ends) noexcept {
  if (literal.empty() || literal.size() >= 64 || at >= word.size() || word[at] != literal.front()) return false;
  // Known bytes first: most candidates fail on one of them before any unknown part.
  std::size_t k = 0;
  while (k < literal.size() && at + k < word.size() && !is_marker(word[at + k])) {
    if (word[at + k] != literal[k]) return false;
    ++k;
  }
  if (k == literal.size()) return true;
  if (at + k >= word.size()) return false;
  bool found = false;
  run(word.substr(at), literal, true, &found, false, true, glob_ends);
  return found;
}

bool could_equal_inside(std::string_view word, std::string_view literal) noexcept {
  if (!has_unknown(word)) return word == literal;
  if (literal.empty() || literal.size() >= 64) return false;
  return (run(word, literal, true, nullptr, true, true) >> literal.size()) & 1;
}

bool could_begin_inside(std::string_view word, std::string_view literal) noexcept {
  if (!has_unknown(word)) return word.starts_with(literal);
  // Only the first character must be known; the rest of the prefix may come from an unknown part.
  return !literal.empty() && !word.empty() && word.front() == literal.front() && could_begin(word, literal);
}

}  // namespace qm::agents
