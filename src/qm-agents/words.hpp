#pragma once
// Tests on the words of one program invocation, shared by the program rules and the read-only
// list: the program's name, its operand and "an argument is / begins with / contains".

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qm-agents/unicode_text.hpp"

namespace qm::agents {

using Words = std::vector<std::string>;
using WordSpan = std::span<const std::string>;
using Names = std::initializer_list<std::string_view>;

// The base name of the first word, or empty for no words.
inline std::string_view program_name(WordSpan words) noexcept {
  return words.empty() ? std::string_view() : base_name(words.front());
}

// The words after the first.
inline WordSpan args_of(WordSpan words) noexcept { return words.empty() ? words : words.subspan(1); }

// A quick hash for the classifier's tables of program names (short words, looked up per stage).
struct NameHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
  }
};

// Always inlined: the classifier calls it per word with short constant lists, which the compiler
// then turns into a few comparisons.
[[gnu::always_inline]] inline bool is_one_of(std::string_view word, Names names) noexcept {
  for (auto n : names) {
    if (word == n) return true;
  }
  return false;
}

// The first argument that is empty or does not begin with '-', else the empty word.
inline std::string_view operand_of(WordSpan args) noexcept {
  for (const auto& a : args) {
    if (a.empty() || a.front() != '-') return a;
  }
  return {};
}

inline bool arg_is(WordSpan args, Names names) noexcept {
  for (const auto& a : args) {
    if (is_one_of(a, names)) return true;
  }
  return false;
}

inline bool arg_begins_with(WordSpan args, Names prefixes) noexcept {
  for (const auto& a : args) {
    for (auto p : prefixes) {
      if (std::string_view(a).starts_with(p)) return true;
    }
  }
  return false;
}

// A long option as getopt reads it: "--" and any unambiguous prefix of the option's name, with or
// without "=value". Where the other options of the program are not known, every prefix counts.
inline bool is_long_option(std::string_view word, std::string_view option) noexcept {
  if (!word.starts_with("--")) return false;
  std::string_view name = word.substr(0, word.find('='));
  return name.size() > 2 && option.starts_with(name);
}

// An argument is one of the options (or an abbreviation of one), or is one of the other words.
inline bool arg_is_option(WordSpan args, Names names) noexcept {
  for (const auto& a : args) {
    for (auto n : names) {
      if (a == n || (n.starts_with("--") && is_long_option(a, n))) return true;
    }
  }
  return false;
}

// An argument begins with one of the prefixes, or abbreviates a long option that does.
inline bool arg_begins_with_option(WordSpan args, Names prefixes) noexcept {
  for (const auto& a : args) {
    for (auto p : prefixes) {
      if (std::string_view(a).starts_with(p) || (p.starts_with("--") && is_long_option(a, p))) return true;
    }
  }
  return false;
}

// A word of one dash and more (not "--"): a cluster of short options.
inline bool is_short_cluster(std::string_view w) noexcept { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

}  // namespace qm::agents
