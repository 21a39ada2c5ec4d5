#pragma once
// Small text helpers over UTF-8 for the line protocols: the reply trim and the kept prefix.

#include <cstddef>
#include <string_view>

namespace qm::proto {

// Unicode White_Space (a fixed table: the property has not changed since Unicode 6.2).
bool is_unicode_white_space(char32_t c) noexcept;

// s without Unicode White_Space at either end; invalid UTF-8 is never taken for white space.
std::string_view trim_white_space(std::string_view s) noexcept;

// The first n characters (Unicode scalar values) of s, or all of s. s must be valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;

}  // namespace qm::proto
