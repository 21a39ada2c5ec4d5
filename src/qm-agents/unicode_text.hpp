#pragma once
// The Unicode pieces the classifier reads text with: full lower-casing, letters and digits of
// any script, and the base name of a program word.

#include <string.h>

#include <string>
#include <string_view>

namespace qm::agents {

// Full Unicode lower-casing (LÖSCHEN -> löschen, final sigma included); ill-formed bytes read as
// U+FFFD first.
std::string lower_case(std::string_view text);

// Full Unicode upper-casing, the same way.
std::string upper_case(std::string_view text);

// Unicode Alphabetic, or a number of any kind (Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;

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
