/*
 * Turns bytes into base64, base64url and lower-case base32 text and back, and fills buffers from
 * the kernel's random generator. All three encoders share one bit accumulator, encode_groups,
 * which emits one character per `width` bits. base64 adds '=' padding afterwards; the other two
 * leave it off. Both decoders strip padding (base64url also strips surrounding white space) and
 * hand the rest to decode_groups, which refuses any text the encoder could not have produced.
 */
#include "qm-base/encoding.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qm-base/utf8.hpp"

namespace qm::base {

namespace {

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bits taken most significant first in groups of `width`; a last partial group is filled with
// zero bits on the right; no padding.
std::string encode_groups(std::string_view bytes, std::string_view alphabet, int width) {
  std::string out;
  // Capacity is the bit count divided by width, rounded up: 5 bytes at width 5 are 40 bits,
  // exactly 8 characters; 1 byte at width 6 is 8 bits, rounded up to 2.
  out.reserve((bytes.size() * 8 + static_cast<std::size_t>(width) - 1) / static_cast<std::size_t>(width));
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << width) - 1;
  for (unsigned char b : bytes) {
    // At most width+7 unread bits (fewer than 14) remain after each byte, so bits shifted out of
    // the 32-bit accumulator are always bits already emitted.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= width) {
      out += alphabet[(acc >> (bits - width)) & mask];
      bits -= width;
    }
  }
  // Leftover bits move to the top of one last group: 1 byte at width 6 leaves 2 bits after the
  // first character, shifted left by 4 to form the second.
  if (bits > 0) out += alphabet[(acc << (width - bits)) & mask];
  return out;
}

// Six-bit groups back to bytes; nothing for a character outside the alphabet, an impossible
// length or spare bits that are not zero.
std::optional<std::string> decode_groups(std::string_view text, std::string_view alphabet) {
  // A length of 1 mod 4 carries 6 bits, too few for a byte; 2 or 3 mod 4 carry 12 or 18 bits, that
  // is one or two bytes plus 4 or 2 spare bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    auto pos = alphabet.find(ch);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // Spare bits must be zero so each byte string has only one accepted text: "QQ" decodes to "A",
  // but "QR" sets a spare bit and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so each call continues from `got`.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // A zero return is treated as failure too, so the loop cannot spin without progress.
    if (r <= 0) {
      std::fputs("the operating system's random generator failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out = encode_groups(bytes, kBase64, 6);
  // Pads to a multiple of four: 1 input byte gives 2 characters plus "==", 2 bytes give 3 plus
  // "=".
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  text.remove_suffix(pad);
  return decode_groups(text, kBase64);
}

std::string base64url_encode(std::string_view bytes) { return encode_groups(bytes, kBase64Url, 6); }

std::optional<std::string> base64url_decode(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode_groups(text, kBase64Url);
}

std::string base32_lower(std::string_view bytes) { return encode_groups(bytes, kBase32, 5); }

}  // namespace qm::base
