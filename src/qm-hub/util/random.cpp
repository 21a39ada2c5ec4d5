/*
 * Draws codes, tokens and identifiers from random_bytes. Codes use rejection sampling over a
 * 31-character alphabet, tokens base64url-encode raw bytes, and identifiers append lower-case
 * base32 of 5 bytes to a prefix.
 */
#include "qm-hub/util/random.hpp"

#include "qm-hub/util/encoding.hpp"

namespace qm::hub {

namespace {

constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

}  // namespace

std::string random_code(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char b : random_bytes(2 * n)) {
      // 248 is 8 × 31, so bytes 0–247 map eight to each character. The rejected 248–255 are why 2n
      // bytes are drawn and the loop may draw again.
      if (b >= 248) continue;  // keeps the draw uniform over the 31 characters
      out += kCodeAlphabet[b % 31];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string random_token(std::size_t n) { return base64url_encode(random_bytes(n)); }

std::string new_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  // 5 bytes are 40 bits, exactly eight 5-bit base32 characters.
  id += base32_lower(random_bytes(5));
  return id;
}

}  // namespace qm::hub
