#pragma once
// Byte encodings and digests of the hub: hex, base32, base64url, SHA-256.

#include <optional>
#include <string>
#include <string_view>

namespace qm::hub {

std::string hex_encode(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// The 32 raw bytes of the SHA-256 digest.
std::string sha256_bytes(std::string_view bytes);
std::string base32_lower(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Strict: surrounding Unicode white space and trailing '=' are dropped, nothing else is forgiven.
std::optional<std::string> base64url_decode(std::string_view text);

// Equal texts, compared over their whole length whatever the first difference (lengths first).
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace qm::hub
