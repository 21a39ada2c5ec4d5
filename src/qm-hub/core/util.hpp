#pragma once
// Small stateless helpers the whole hub shares: randomness, identifiers, encodings, digests,
// wall-clock time and the cleaning of texts that come from outside.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-proto/json_value.hpp"

namespace qm::hub {

// Stops the program when the operating system's random generator fails.
std::string random_bytes(size_t n);
// n characters drawn uniformly from "23456789ABCDEFGHJKMNPQRSTUVWXYZ".
std::string random_code(size_t n);
// base64url (no padding) of n random bytes.
std::string random_token(size_t n);
// prefix + "_" + 8 lower-case base32 characters of 5 random bytes.
std::string new_id(std::string_view prefix);

std::string hex_encode(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string base32_lower(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Strict: surrounding Unicode white space and trailing '=' are dropped, nothing else is forgiven.
std::optional<std::string> base64url_decode(std::string_view text);

uint64_t now_ms();
uint64_t now_secs();

// Character-based (Unicode scalar values) cutting; invalid UTF-8 bytes count as one character each.
std::string truncate_text(std::string_view text, size_t n);
std::string first_chars(std::string_view text, size_t n);
size_t char_count(std::string_view text);

std::string strip_control_chars(std::string_view text);
std::string sanitize_name_telegram(std::string_view text);
std::string sanitize_untrusted_attr(std::string_view text);
std::string sanitize_name_chat(std::string_view text);
std::string sanitize_name_files(std::string_view text);

using NamedEntry = std::pair<std::string, std::string>;
std::optional<NamedEntry> find_named_entry(const std::vector<NamedEntry>& entries, std::string_view name);

// The uncompressed SEC 1 point (0x04 || x || y) of a P-256 JSON Web Key and its "kid"; nothing
// unless "x" and "y" are base64url texts of 32 bytes each. Whether it lies on the curve is left
// to the signature check.
struct JwkPoint {
  std::string point;
  std::optional<std::string> kid;
  bool operator==(const JwkPoint&) const = default;
};
std::optional<JwkPoint> parse_jwk_point(const qm::proto::Object& jwk);

// Decodes one scalar value at text[i], advancing i; invalid bytes decode as U+FFFD one byte at a time.
char32_t next_char(std::string_view text, size_t& i);

}  // namespace qm::hub
