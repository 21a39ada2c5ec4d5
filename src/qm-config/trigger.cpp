/*
 * Turns hotkey text into a Trigger, which is a modifier mask plus a stored key name, and back
 * again. parse_trigger trims the text and reads modifiers either from <word> prefixes or from
 * plus-separated words, resolving each with parse_modifier. normalize_key_name then maps the key's
 * spelling to one stored name. trigger_to_string writes the modifiers in the order Ctrl, Alt,
 * Shift, Super and capitalizes the key, and parse_trigger reads that text back to the same
 * Trigger.
 */
#include "qm-config/trigger.hpp"

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"

#include <array>
#include <utility>

namespace qm::config {

namespace {

using base::ascii_lower;

// Length of a White_Space code point encoded at the start (or, when `back`, at the end) of s; 0 when
// there is none.
std::string_view trim(std::string_view s) { return base::trim_white_space(s); }

// word is a lowercase spelling a user may type, and keysym is the name stored in the Trigger.
struct KeyName {
  std::string_view word;
  std::string_view keysym;
};

// Lookup compares against lowercased text, so every word here is lowercase. Several spellings
// share one name, for example "pgup" and "prior" both give "Page_Up". The single punctuation
// characters make "Ctrl+-" work.
constexpr std::array<KeyName, 50> kKeyNames{{
    {"space", "space"},         {"return", "Return"},
    {"enter", "Return"},        {"esc", "Escape"},
    {"escape", "Escape"},       {"tab", "Tab"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"del", "Delete"},          {"insert", "Insert"},
    {"ins", "Insert"},          {"home", "Home"},
    {"end", "End"},             {"pageup", "Page_Up"},
    {"pgup", "Page_Up"},        {"prior", "Page_Up"},
    {"page_up", "Page_Up"},     {"pagedown", "Page_Down"},
    {"pgdn", "Page_Down"},      {"next", "Page_Down"},
    {"page_down", "Page_Down"}, {"up", "Up"},
    {"down", "Down"},           {"left", "Left"},
    {"right", "Right"},         {"print", "Print"},
    {"menu", "Menu"},           {"grave", "grave"},
    {"`", "grave"},             {"minus", "minus"},
    {"-", "minus"},             {"equal", "equal"},
    {"=", "equal"},             {"plus", "plus"},
    {"comma", "comma"},         {",", "comma"},
    {"period", "period"},       {".", "period"},
    {"slash", "slash"},         {"/", "slash"},
    {"backslash", "backslash"}, {"\\", "backslash"},
    {"semicolon", "semicolon"}, {";", "semicolon"},
    {"apostrophe", "apostrophe"}, {"'", "apostrophe"},
    {"bracketleft", "bracketleft"}, {"[", "bracketleft"},
    {"bracketright", "bracketright"}, {"]", "bracketright"},
}};

// The number of a function key written after its "f": an optional "+" and decimal digits whose
// value fits a byte.
std::optional<unsigned> function_number(std::string_view rest) {
  auto n = base::parse_unsigned(rest, 255);
  if (!n) return std::nullopt;
  return static_cast<unsigned>(*n);
}

}  // namespace

// Matching ignores ASCII case but must be exact otherwise, so " ctrl" is refused. Several words
// set the same bit, for example "meta" and "mod4" both give Super.
std::optional<std::uint8_t> parse_modifier(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 17> kWords{{
      {"ctl", kModCtrl},     {"ctrl", kModCtrl},   {"control", kModCtrl}, {"primary", kModCtrl},
      {"alt", kModAlt},      {"opt", kModAlt},     {"option", kModAlt},   {"mod1", kModAlt},
      {"shift", kModShift},  {"super", kModSuper}, {"win", kModSuper},    {"windows", kModSuper},
      {"cmd", kModSuper},    {"command", kModSuper}, {"logo", kModSuper}, {"meta", kModSuper},
      {"mod4", kModSuper},
  }};
  std::string lower = ascii_lower(word);
  for (const auto& [w, bit] : kWords)
    if (w == lower) return bit;
  return std::nullopt;
}

[[nodiscard]] qm::base::expected<Trigger, TriggerError> normalize_key_name(std::uint8_t modifiers,
                                                                           std::string_view key_text) {
  // The table is checked first, then function keys, then single characters. So "f" alone is not a
  // function key, because its number text is empty, and it ends up as the letter f.
  std::string lower = ascii_lower(key_text);
  for (const auto& k : kKeyNames)
    if (k.word == lower) return Trigger{modifiers, std::string(k.keysym)};

  if (!lower.empty() && lower[0] == 'f') {
    // Only F1 to F35 are accepted, and the number is rewritten without leading zeros, so "f012"
    // becomes "F12".
    if (auto n = function_number(std::string_view(lower).substr(1)); n && *n >= 1 && *n <= 35)
      return Trigger{modifiers, "F" + std::to_string(*n)};
  }
  // A single digit, or a single ASCII letter stored in lowercase, is accepted, so "Q" becomes "q".
  // Non-ASCII input such as "é" is more than one byte and is refused.
  if (key_text.size() == 1) {
    char c = key_text[0];
    if (c >= '0' && c <= '9') return Trigger{modifiers, std::string(1, c)};
    if (base::is_ascii_alpha(c)) return Trigger{modifiers, ascii_lower(key_text)};
  }
  // The error carries the key exactly as written, not lowercased.
  return qm::base::unexpected(TriggerError{TriggerError::Kind::unknown_key, std::string(key_text)});
}

[[nodiscard]] qm::base::expected<Trigger, TriggerError> parse_trigger(std::string_view text) {
  using Kind = TriggerError::Kind;
  std::string_view s = trim(text);
  // Text that is empty after trimming is reported with an empty text.
  if (s.empty()) return qm::base::unexpected(TriggerError{Kind::empty, {}});
  // A missing key reports the whole trimmed text, not just one part of it.
  auto missing_key = [&] { return qm::base::unexpected(TriggerError{Kind::missing_key, std::string(s)}); };

  std::uint8_t mods = 0;
  std::string_view key;
  // In the angle form each <word> is taken verbatim, and the key is everything after the last '>',
  // untrimmed. This is why "<ctrl>f+12" can have a plus inside its key.
  if (s[0] == '<') {
    std::string_view rest = s;
    while (!rest.empty() && rest[0] == '<') {
      auto close = rest.find('>');
      // An unclosed '<', as in "<ctrl", is reported as a missing key.
      if (close == std::string_view::npos) return missing_key();
      std::string_view word = rest.substr(1, close - 1);  // exactly as written, not trimmed
      auto bit = parse_modifier(word);
      if (!bit) return qm::base::unexpected(TriggerError{Kind::unknown_modifier, std::string(word)});
      mods |= *bit;
      rest.remove_prefix(close + 1);
      if (rest.empty()) return missing_key();
    }
    key = rest;
  } else {
    std::string_view mod_text;
    // A text ending in "++" names the plus key. For "Ctrl+++" this drops one '+' and then the
    // trailing ones, leaving "Ctrl". A lone "+" has size 1 and goes to the next branch instead,
    // where its key is empty.
    if (s.size() > 1 && s.ends_with("++")) {
      key = "plus";
      mod_text = s.substr(0, s.size() - 1);
      while (!mod_text.empty() && mod_text.back() == '+') mod_text.remove_suffix(1);
    } else if (auto plus = s.rfind('+'); plus != std::string_view::npos) {
      key = trim(s.substr(plus + 1));
      mod_text = s.substr(0, plus);
    } else {
      key = s;
    }
    // Empty pieces from doubled pluses are skipped, and a repeated modifier sets the same bit
    // again, so "Ctrl+Ctrl+A" becomes Ctrl+A.
    while (!mod_text.empty()) {
      auto plus = mod_text.find('+');
      std::string_view piece = trim(mod_text.substr(0, plus));
      mod_text = plus == std::string_view::npos ? std::string_view{} : mod_text.substr(plus + 1);
      if (piece.empty()) continue;
      auto bit = parse_modifier(piece);
      if (!bit) return qm::base::unexpected(TriggerError{Kind::unknown_modifier, std::string(piece)});
      mods |= *bit;
    }
    // This check comes after the modifiers are read, so "Ctrl+A+" reports the unknown modifier "A"
    // rather than a missing key.
    if (key.empty()) return missing_key();
  }
  return normalize_key_name(mods, key);
}

std::string trigger_to_string(const Trigger& t) {
  std::string out;
  if (t.modifiers & kModCtrl) out += "Ctrl+";
  if (t.modifiers & kModAlt) out += "Alt+";
  if (t.modifiers & kModShift) out += "Shift+";
  if (t.modifiers & kModSuper) out += "Super+";
  // Only the first letter is uppercased, so "q" becomes "Q" and "grave" becomes "Grave". Parsing
  // lowercases the text again, which gives back the same stored name.
  if (t.key.size() == 1) {
    char c = t.key[0];
    out += base::ascii_upper(c);
  } else if (!t.key.empty()) {
    char c = t.key[0];
    out += base::ascii_upper(c);
    out.append(t.key, 1);
  }
  return out;
}

}  // namespace qm::config
