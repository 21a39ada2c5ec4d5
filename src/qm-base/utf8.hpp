#pragma once
// UTF-8 over byte strings: the one validator, decoder, white-space set and character cutting.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::base {

// Whether bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;

// One character read at a position. An ill-formed sequence reads as U+FFFD and consumes its
// maximal subpart (at least one byte), as Unicode's substitution practice says.
struct Decoded {
  char32_t ch = 0;
  std::size_t len = 0;  // bytes consumed, 0 only at the end of the text
  bool valid = false;   // false when ch is the replacement for ill-formed bytes
};
Decoded decode_next(std::string_view s, std::size_t at) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// A control character (general category Cc): C0, DEL and C1, U+0000 to U+001F and U+007F to U+009F.
[[nodiscard]] constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A character that shows nothing yet changes how the text around it reads: the bidirectional
// marks, embeddings, overrides and isolates (U+061C, U+200E-U+200F, U+202A-U+202E,
// U+2066-U+2069), the zero-width space, joiners and word joiner (U+200B-U+200D, U+2060), the
// invisible operators (U+2061-U+2064) and the zero-width no-break space (U+FEFF). Such
// characters can make a name in a listing look like another.
[[nodiscard]] constexpr bool is_invisible_format(char32_t c) noexcept {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Unicode White_Space (a fixed table: the property has not changed since Unicode 6.2).
bool is_white_space(char32_t c) noexcept;

// The words of s between runs of Unicode White_Space (ill-formed bytes stay inside words).
std::vector<std::string> split_white_space(std::string_view s);

// s without Unicode White_Space at either end; ill-formed bytes are never taken for white space.
std::string_view trim_white_space(std::string_view s) noexcept;
// s without Unicode White_Space at its end.
std::string_view trim_white_space_end(std::string_view s) noexcept;

// The number of characters in s (an ill-formed sequence counts as the characters it decodes to).
std::size_t char_count(std::string_view s) noexcept;

// The first n characters of s, or all of s; the cut never falls inside a character.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;

// At most n characters: a longer text keeps its first n - 1 and ends in "\u2026".
std::string truncate_text(std::string_view s, std::size_t n);

// s with each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace qm::base
