#include "qm-proto/text.hpp"

namespace qm::proto {

namespace {

// Length of the UTF-8 sequence that starts with lead byte b (the text is known to be valid).
std::size_t sequence_length(unsigned char b) noexcept {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view s, std::size_t at, std::size_t len) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return static_cast<char32_t>((byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu));
    case 3:
      return static_cast<char32_t>((byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu));
    default:
      return static_cast<char32_t>((byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
                                   (byte(3) & 0x3Fu));
  }
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
    if (begin + len > s.size() || !is_unicode_white_space(decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_white_space(decode(s, start, end - start))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < s.size(); ++count)
    at += sequence_length(static_cast<unsigned char>(s[at]));
  return s.substr(0, at < s.size() ? at : s.size());
}

}  // namespace qm::proto
