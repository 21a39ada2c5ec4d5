/*
 * Decoding, validation, white-space handling and character-wise cutting, all resting on
 * decode_next. It reads one character at a byte offset and always consumes at least one byte
 * before the end, so every loop here advances by its len. Ill-formed bytes come back as U+FFFD
 * with valid false. Each caller chooses whether such bytes stay as they are, are replaced, or stop
 * a trim.
 */
#include "qm-base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qm::base {

Decoded decode_next(std::string_view s, std::size_t at) noexcept {
  // Past the end: len 0, valid false, so callers must test the offset before relying on progress.
  if (at >= s.size()) return {};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(at);
  if (b < 0x80) return {b, 1, true};
  std::size_t len;
  char32_t c;
  // Allowed range of the second byte, which rules out overlongs, surrogates and > U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A text cut short mid-sequence consumes the k bytes read so far: "\xE2\x82" at the end gives
    // U+FFFD with len 2.
    if (at + k >= s.size()) return {0xFFFD, k, false};
    unsigned char t = byte(at + k);
    if (k == 1 ? (t < lo || t > hi) : (t & 0xC0) != 0x80) return {0xFFFD, k, false};
    // For E2 82 AC: c starts at 0x2, becomes 0x82, then 0x20AC.
    c = (c << 6) | (t & 0x3F);
  }
  return {c, len, true};
}

bool valid_utf8(std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // ASCII runs are the common case: eight bytes at a time, then one.
    if (at + 8 <= bytes.size()) {
      // memcpy reads the eight bytes without an alignment requirement; the mask tests the top bit
      // of each one.
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, bytes.data() + at, sizeof chunk);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    // decode_next is called only for a non-ASCII lead byte that no eight-byte chunk skipped.
    Decoded d = decode_next(bytes, at);
    if (!d.valid) return false;
    at += d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte carries the high bits and each continuation byte six more: 0xFFFD gives EF BF
    // BD.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) noexcept {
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

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < s.size();) {
    auto d = decode_next(s, at);
    if (d.valid && is_white_space(d.ch)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      // An ill-formed sequence is kept byte for byte, so words hold the input's exact bytes.
      word.append(s.substr(at, d.len));
    }
    at += d.len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

namespace {
// The end of s once the white space after `begin` is cut off.
std::size_t end_before_white_space(std::string_view s, std::size_t begin) noexcept {
  std::size_t end = s.size();
  while (end > begin) {
    // Back to the lead byte of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Decoded d = decode_next(s, start);
    // The decode must end exactly at end, or a stray continuation byte would be taken as part of a
    // white-space character.
    if (!d.valid || d.len != end - start || !is_white_space(d.ch)) break;
    end = start;
  }
  return end;
}
}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Decoded d = decode_next(s, begin);
    if (!d.valid || !is_white_space(d.ch)) break;
    begin += d.len;
  }
  return s.substr(begin, end_before_white_space(s, begin) - begin);
}

std::string_view trim_white_space_end(std::string_view s) noexcept { return s.substr(0, end_before_white_space(s, 0)); }

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  // Each maximal ill-formed subpart counts as one character: "a\xE2\x82" counts 2.
  for (std::size_t at = 0; at < s.size(); ++n) at += decode_next(s, at).len;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < s.size(); ++count) at += decode_next(s, at).len;
  return s.substr(0, at);
}

std::string truncate_text(std::string_view s, std::size_t n) {
  if (char_count(s) <= n) return std::string(s);
  // n - 1 leaves room for the ellipsis: "abcdef" with n 4 gives "abc…".
  std::string out(first_chars(s, n == 0 ? 0 : n - 1));
  out += "\u2026";
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // This is only a lower bound: one replaced byte grows to three.
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    Decoded d = decode_next(s, at);
    if (d.valid)
      out.append(s.substr(at, d.len));
    else
      append_utf8(out, 0xFFFD);
    at += d.len;
  }
  return out;
}

}  // namespace qm::base
