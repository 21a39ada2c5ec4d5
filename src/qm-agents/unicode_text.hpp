#pragma once
// The Unicode pieces the classifier reads text with: full lower-casing and letters and digits of
// any script (from qm-unicode), and the base name of a program word.

#include <string.h>

#include <string>
#include <string_view>

#include "qm-unicode/unicode_text.hpp"

namespace qm::agents {

using qm::unicode::is_alphanumeric;
using qm::unicode::lower_case;
using qm::unicode::upper_case;

// Whether part occurs in text (glibc's memmem: linear in the text whatever the part).
inline bool contains(std::string_view text, std::string_view part) noexcept {
  if (part.empty()) return true;
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// The piece after the last '/': the whole word without one, empty for a word ending in '/'.
constexpr std::string_view base_name(std::string_view word) noexcept {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace qm::agents
