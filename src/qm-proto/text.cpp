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

namespace {

// The white-space character that starts at s[i]: its length in bytes, or 0 when the bytes there
// are anything else (invalid UTF-8 included, which is never white space).
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return is_unicode_white_space(b) ? 1 : 0;
  std::size_t len = b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;  // every white space lies below U+10000
  if (len == 0 || b >= 0xF0 || i + len > s.size()) return 0;
  char32_t c = b & (len == 2 ? 0x1F : 0x0F);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800)) return 0;  // overlong forms are not characters
  return is_unicode_white_space(c) ? len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Back to the lead byte of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (white_space_at(s, start) != end - start) break;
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
