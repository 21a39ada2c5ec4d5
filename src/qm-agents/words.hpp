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

inline bool is_one_of(std::string_view word, Names names) noexcept {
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

// A word of one dash and more (not "--"): a cluster of short options.
inline bool is_short_cluster(std::string_view w) noexcept { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

}  // namespace qm::agents
