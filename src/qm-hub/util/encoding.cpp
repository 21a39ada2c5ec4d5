#include "qm-hub/util/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>

#include "qm-base/utf8.hpp"

namespace qm::hub {

namespace {

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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
  if (bits > 0) out += alphabet[(acc << (width - bits)) & mask];
  return out;
}

}  // namespace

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

std::string sha256_bytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_bytes(bytes)); }

std::string base32_lower(std::string_view bytes) { return encode_groups(bytes, kBase32, 5); }

std::string base64url_encode(std::string_view bytes) { return encode_groups(bytes, kBase64Url, 6); }

std::optional<std::string> base64url_decode(std::string_view text) {
  text = qm::base::trim_white_space(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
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
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // spare bits must be zero
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qm::hub
