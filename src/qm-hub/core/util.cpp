/*
 * Provides the hub's shared stateless helpers: random bytes from getrandom with a /dev/urandom
 * fallback and the codes, tokens and ids built on them, encoders that share one bit-grouping
 * routine, a strict base64url decoder, SHA-256 digests, wall-clock readings, and character-based
 * cutting and filtering of UTF-8 text. The text routines all step with next_char, so an invalid
 * byte is taken one at a time as U+FFFD.
 */
#include "qm-hub/core/util.hpp"

#include "qm-base/utf8.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qm::hub {

namespace {

constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

[[noreturn]] void random_failed() {
  std::fputs("the operating system's random generator works\n", stderr);
  std::abort();
}

// Reads until n bytes arrive, retrying on EINTR; a read error or end of file stops early, and the
// result is true only for a full fill.
bool fill_from_urandom(char* out, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == n;
}

// Byte length of the character starting at text[i] (1 for an invalid byte).
size_t char_len(std::string_view text, size_t i) {
  size_t j = i;
  next_char(text, j);
  return j - i;
}

// ICU's Alphabetic property or a decimal, letter or other number category.
bool letter_or_digit(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// The limit counts kept characters, not bytes; marks match only ASCII code points, and kept
// characters are copied as their original bytes.
std::string keep(std::string_view text, std::string_view marks, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < limit;) {
    size_t start = i;
    char32_t c = next_char(text, i);
    bool ok = (c < 0x80 && marks.find(static_cast<char>(c)) != std::string_view::npos) || letter_or_digit(c);
    if (ok) {
      out.append(text.substr(start, i - start));
      ++kept;
    }
  }
  return out;
}

}  // namespace

// Callers keep i below s.size(). Lead bytes C0, C1 and F5 to FF get no length; min rejects
// overlong forms. E.g. E2 82 AC builds 0x2, 0x82, then 0x20AC, advancing i by 3.
char32_t next_char(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  }
  // A sequence cut short by the end of s, like a bad continuation byte below, consumes only its
  // lead byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked; any error but EINTR fills the rest from
  // /dev/urandom.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (!fill_from_urandom(out.data() + got, n - got)) random_failed();
      return out;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string random_code(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Twice the needed bytes per batch since some are rejected; the outer loop draws again when a
    // batch falls short.
    for (unsigned char b : random_bytes(2 * n)) {
      // 248 is 8 × 31, so each of the 31 characters takes exactly 8 of the accepted byte values.
      if (b >= 248) continue;  // keeps the draw uniform over the 31 characters
      out += kCodeAlphabet[b % 31];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string random_token(size_t n) { return base64url_encode(random_bytes(n)); }

std::string new_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  // 5 bytes are 40 bits, exactly 8 groups of 5, so no partial group is padded.
  id += base32_lower(random_bytes(5));
  return id;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// Bits taken most significant first in groups of `width`; a last partial group is filled with
// zero bits on the right; no padding.
std::string encode_groups(std::string_view bytes, std::string_view alphabet, int width) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << width) - 1;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= width) {
      out += alphabet[(acc >> (bits - width)) & mask];
      bits -= width;
    }
  }
  // E.g. one byte in base64url: 8 bits give one 6-bit group and 2 left over, shifted left 4 to
  // form a second character, so 2 characters in all.
  if (bits > 0) out += alphabet[(acc << (width - bits)) & mask];
  return out;
}

}  // namespace

std::string base32_lower(std::string_view bytes) { return encode_groups(bytes, kBase32, 5); }

std::string base64url_encode(std::string_view bytes) { return encode_groups(bytes, kBase64Url, 6); }

std::optional<std::string> base64url_decode(std::string_view text) {
  text = qm::base::trim_white_space(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // After padding is dropped, a length of 4k+1 leaves one character of 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    auto pos = kBase64Url.find(ch);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // E.g. two characters give 12 bits: one byte and 4 spare bits.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // spare bits must be zero
  return out;
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch reads as 0 instead of wrapping in the unsigned cast.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += char_len(text, i)) ++n;
  return n;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += char_len(text, i);
  return std::string(text.substr(0, i));
}

std::string truncate_text(std::string_view text, size_t n) {
  if (char_count(text) <= n) return std::string(text);
  if (n == 0) return "\u2026";
  // E.g. "abcdef" with n of 3 gives "ab" plus the ellipsis, 3 characters in all; a text that
  // already fits is returned whole.
  return first_chars(text, n - 1) + "\u2026";
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = next_char(text, i);
    // Drops C0 controls, DEL and C1 controls; invalid bytes decode as U+FFFD and are kept as their
    // original bytes.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string sanitize_name_telegram(std::string_view text) { return keep(text, "._-", 80); }
std::string sanitize_untrusted_attr(std::string_view text) { return keep(text, " ._-@:", 60); }
std::string sanitize_name_chat(std::string_view text) { return keep(text, "._-", SIZE_MAX); }
std::string sanitize_name_files(std::string_view text) { return keep(text, " ._-", SIZE_MAX); }

// Only the first entry with the name counts: an empty value there yields nothing even if a later
// entry of that name has one.
std::optional<NamedEntry> find_named_entry(const std::vector<NamedEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.first != name) continue;
    if (e.second.empty()) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

std::optional<JwkPoint> parse_jwk_point(const qm::proto::Object& jwk) {
  auto coordinate = [&](std::string_view name) -> std::optional<std::string> {
    const auto* v = jwk.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    auto bytes = base64url_decode(v->as_string());
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
  };
  auto x = coordinate("x");
  if (!x) return std::nullopt;
  auto y = coordinate("y");
  if (!y) return std::nullopt;
  // 1 + 32 + 32 = 65 bytes; a kid that is missing or not a string leaves it empty.
  JwkPoint out{"\x04" + *x + *y, std::nullopt};
  if (const auto* kid = jwk.find("kid"); kid && kid->is_string()) out.kid = kid->as_string();
  return out;
}

}  // namespace qm::hub
