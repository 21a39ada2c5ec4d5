#pragma once
// Unicode properties and case mapping from ICU, in one place: every program that reads text by
// letters and case (the hub's text helpers, the risk classifier, qm-desktop's launch rating)
// takes them from here, so a word is read one way everywhere. qm-base stays free of ICU.

#include <string>
#include <string_view>

namespace qm::unicode {

// Full Unicode lower-casing in the root locale (LÖSCHEN -> löschen, ẞ -> ß, a final capital
// sigma -> ς); ill-formed bytes read as U+FFFD first.
[[nodiscard]] std::string lower_case(std::string_view text);

// Full Unicode upper-casing, the same way (ß -> SS).
[[nodiscard]] std::string upper_case(std::string_view text);

// Unicode Alphabetic, or a number of any kind (Nd, Nl, No).
[[nodiscard]] bool is_alphanumeric(char32_t c) noexcept;

}  // namespace qm::unicode
