#include "qm-agents/command_tokens.hpp"

#include <cctype>

#include "qm-agents/program_rules.hpp"
#include "qm-agents/shell_operators.hpp"
#include "qm-base/utf8.hpp"

namespace qm::agents {
namespace {

// The byte length of the white-space character at i, or 0.
std::size_t white_space_at(std::string_view t, std::size_t i) noexcept {
  auto b = static_cast<unsigned char>(t[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  auto d = qm::base::decode_next(t, i);
  return d.valid && qm::base::is_white_space(d.ch) ? d.len : 0;
}

// The byte length of the character at i (an ill-formed byte counts alone).
std::size_t char_len_at(std::string_view t, std::size_t i) noexcept {
  if (static_cast<unsigned char>(t[i]) < 0x80) return 1;
  return qm::base::decode_next(t, i).len;
}

class Reader {
 public:
  Reader(std::string_view text, bool nested) : t_(text), nested_(nested) {
    frames_.push_back(Frame{});
    frames_.back().keeps_words = !nested;
  }

  CommandTokens run() {
    while (i_ < t_.size()) step();
    if (!nested_ && top().quote != Quote::none) out_.construct = true;
    while (frames_.size() > 1) close();
    end_word();
    push_stage();
    return std::move(out_);
  }

  // The operator reader's hooks.
  bool stage_begun() const { return frames_.back().started || frames_.back().stage_begun; }

  void end_stage(bool next_piped) {
    end_word();
    push_stage();
    top().piped = next_piped;
  }

  bool open_command() {
    if (can_open()) {
      open(Kind::paren);
      return true;
    }
    if (!nested_) out_.construct = true;
    return false;
  }

  bool take_backquote() {
    const bool quoted = top().quote != Quote::none;
    if (nested_ && (top().kind == Kind::backquote || can_open())) {
      toggle_backquote();
      return true;
    }
    if (!nested_) out_.construct = true;
    // Outside quotes the plain reading drops it; inside double quotes it stays text.
    return !quoted;
  }

 private:
  enum class Quote { none, single, dbl };
  enum class Kind { top, paren, backquote, brace };

  struct Frame {
    Kind kind = Kind::top;
    Quote quote = Quote::none;
    Words stage;
    std::string word;
    bool started = false;
    bool piped = false;
    // The top level of the nested reading keeps no words: it only needs to know whether a
    // stage has begun and whether a word is exactly "{".
    bool keeps_words = true;
    bool stage_begun = false;
    std::size_t word_len = 0;
    // For a function's body: "name() {" and "function name {" open a group after words.
    char tail[2] = {0, 0};  // the last two bytes of the word being built
    std::size_t words_in_stage = 0;
    bool function_keyword = false;  // the stage began with "function"
    bool after_function_name = false;
  };

  Frame& top() { return frames_.back(); }
  char at(std::size_t k) const { return k < t_.size() ? t_[k] : '\0'; }
  // Flags count for the top level in the plain reading and for nested commands in the other.
  bool flags_count() const { return !nested_ || frames_.size() > 1; }

  void append_char(std::size_t k) {
    std::size_t len = char_len_at(t_, k);
    Frame& f = top();
    std::string_view piece = t_.substr(k, len);
    if (f.keeps_words || f.word.size() < 8) f.word.append(piece);
    for (char b : piece) {
      f.tail[0] = f.tail[1];
      f.tail[1] = b;
    }
    f.word_len += len;
    f.started = true;
    i_ = k + len;
  }

  void end_word() {
    Frame& f = top();
    if (!f.started) return;
    std::string w = std::move(f.word);
    const std::size_t len = f.word_len;
    const bool ends_with_parens = len >= 3 && f.tail[0] == '(' && f.tail[1] == ')';
    f.word.clear();
    f.word_len = 0;
    f.tail[0] = f.tail[1] = 0;
    f.started = false;
    if (nested_ && len == 1) {
      if (w == "{" && (!f.stage_begun || f.after_function_name) && frames_.size() < kMaxShellNesting) {
        return open(Kind::brace, !f.stage_begun);
      }
      if (w == "}" && !f.stage_begun && f.kind == Kind::brace) return close();
    }
    if (!f.stage_begun) f.function_keyword = len == 8 && w == "function";
    f.stage_begun = true;
    ++f.words_in_stage;
    f.after_function_name = ends_with_parens || (f.function_keyword && f.words_in_stage == 2);
    if (f.keeps_words) f.stage.push_back(std::move(w));
  }

  void push_stage() {
    Frame& f = top();
    f.stage_begun = false;
    f.words_in_stage = 0;
    f.function_keyword = false;
    f.after_function_name = false;
    if (f.stage.empty()) return;
    if (!nested_ || frames_.size() > 1) out_.stages.push_back(Stage{std::move(f.stage), f.piped});
    f.stage.clear();
  }

  // A subshell or a group that starts a stage takes that stage's place, its piped mark included.
  void open(Kind kind, bool takes_stage_place = false) {
    Frame f;
    f.kind = kind;
    f.piped = takes_stage_place && !top().stage_begun && top().piped;
    frames_.push_back(std::move(f));
  }

  void close() {
    const std::size_t keep = frames_.size() - 1;
    end_word();
    while (frames_.size() > keep) {
      push_stage();
      frames_.pop_back();
    }
  }

  bool can_open() const { return nested_ && frames_.size() < kMaxShellNesting; }

  void toggle_backquote() {
    if (top().kind == Kind::backquote) {
      close();
    } else {
      open(Kind::backquote);
    }
  }

  void step() {
    Frame& f = top();
    const char c = t_[i_];
    if (f.quote == Quote::single) {
      if (c == '\'') {
        f.quote = Quote::none;
        ++i_;
      } else {
        append_char(i_);
      }
      return;
    }
    if (f.quote == Quote::dbl) {
      if (c == '\\' && i_ + 1 < t_.size()) return append_char(i_ + 1);
      if (c == '"') {
        f.quote = Quote::none;
        ++i_;
        return;
      }
      if (take_operator(*this, t_, i_, true)) return;
      return append_char(i_);
    }
    if (take_operator(*this, t_, i_)) return;
    switch (c) {
      case '\'':
        f.quote = Quote::single;
        f.started = true;
        ++i_;
        return;
      case '"':
        f.quote = Quote::dbl;
        f.started = true;
        ++i_;
        return;
      case '$':
        // A substitution the plain reading does not open (flagged): the '(' is read as an
        // ordinary character.
        if (at(i_ + 1) == '(' && !nested_) {
          ++i_;
          return;
        }
        return append_char(i_);
      case '\\':
        if (i_ + 1 < t_.size()) return append_char(i_ + 1);
        return append_char(i_);
      case '<':
        if (at(i_ + 1) == '(') {
          ++i_;
          return;
        }
        if (at(i_ + 1) == '<') {
          if (flags_count()) out_.construct = true;
          ++i_;
          return;
        }
        return append_char(i_);
      case '>':
        return redirect();
      case '(':
        if (!f.started && can_open()) {
          open(Kind::paren, true);
          ++i_;
          return;
        }
        return append_char(i_);
      case ')':
        if (nested_ && f.kind == Kind::paren) {
          close();
          ++i_;
          return;
        }
        return append_char(i_);
      default:
        break;
    }
    if (std::size_t ws = white_space_at(t_, i_)) {
      i_ += ws;
      return end_word();
    }
    append_char(i_);
  }

  // An output redirection at i_. The '>' never joins a word and does not end the one being built.
  void redirect() {
    const std::size_t p = i_;
    // Descriptor duplication: 2>&1, >&-.
    if (at(p + 1) == '&' && (std::isdigit(static_cast<unsigned char>(at(p + 2))) || at(p + 2) == '-')) {
      std::size_t j = p + 2;
      while (j < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[j])) || t_[j] == '-')) ++j;
      i_ = j;
      return;
    }
    std::size_t q = p + 1;
    while (q < t_.size()) {
      std::size_t ws = white_space_at(t_, q);
      if (ws == 0) break;
      q += ws;
    }
    if (t_.substr(q).starts_with("/dev/null")) {
      i_ = q + 9;
      return;
    }
    const bool count = flags_count();
    if (count) out_.construct = true;
    if (at(p + 1) == '>') {
      i_ = p + 1;
      return;
    }
    if (count && target_is_dangerous(p + 1)) out_.overwrite = true;
    // Every '>' of one run names the same target: it is recorded once.
    if (!nested_ && fresh_target_) {
      out_.redirects.emplace_back(out_.stages.size(), last_target_);
      fresh_target_ = false;
    }
    i_ = p + 1;
  }

  // The target after a '>' whose next character is at from. Every '>' of one run of '&', '>'
  // and '|' lands on the same target, so the last answer is kept for them: no run is read twice.
  bool target_is_dangerous(std::size_t from) {
    if (cache_valid_ && from >= cache_from_ && from <= cache_run_end_) return cache_dangerous_;
    std::size_t j = from;
    while (j < t_.size() && (t_[j] == '&' || t_[j] == '>' || t_[j] == '|')) ++j;
    cache_from_ = from;
    cache_run_end_ = j;
    while (j < t_.size()) {
      std::size_t ws = white_space_at(t_, j);
      if (ws == 0) break;
      j += ws;
    }
    std::string target;
    char quote = 0;
    while (j < t_.size()) {
      char ch = t_[j];
      if (quote != 0) {
        if (ch == quote) {
          quote = 0;
        } else {
          target.push_back(ch);
        }
        ++j;
        continue;
      }
      if (ch == '\'' || ch == '"') {
        quote = ch;
        ++j;
        continue;
      }
      if (ch == '&' || ch == ';' || ch == '<' || ch == '>' || ch == '|' || white_space_at(t_, j) != 0) break;
      target.push_back(ch);
      ++j;
    }
    cache_valid_ = true;
    cache_dangerous_ = is_device_write_target(target);
    last_target_ = std::move(target);
    fresh_target_ = true;
    return cache_dangerous_;
  }

  std::string_view t_;
  bool nested_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_;
  CommandTokens out_;
  bool cache_valid_ = false;
  std::size_t cache_from_ = 0;
  std::size_t cache_run_end_ = 0;
  bool cache_dangerous_ = false;
  std::string last_target_;
  bool fresh_target_ = false;
};

}  // namespace

CommandTokens tokenize_command(std::string_view text) { return Reader(text, false).run(); }

CommandTokens nested_commands(std::string_view text) { return Reader(text, true).run(); }

std::string join_line_continuations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace qm::agents
