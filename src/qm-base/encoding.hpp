#pragma once
// Random bytes and the base64 alphabets: the one place every program takes them from.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::base {

// n bytes from the kernel's generator; a generator that fails stops the program (it does not
// fail once seeded, and nothing sound can go on without it).
[[nodiscard]] std::string random_bytes(std::size_t n);

// Standard base64 with padding (RFC 4648 section 4).
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Strict: a length that is a multiple of four, padding only at the end, spare bits zero.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// base64url without padding (RFC 4648 section 5).
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Strict: surrounding Unicode white space and trailing '=' are dropped, nothing else is forgiven.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

// Lower-case base32 without padding.
[[nodiscard]] std::string base32_lower(std::string_view bytes);

}  // namespace qm::base
