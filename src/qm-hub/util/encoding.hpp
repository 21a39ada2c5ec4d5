#pragma once
// Byte encodings and digests of the hub: hex and SHA-256 (base32 and base64url come from qm-base).

#include <string>
#include <string_view>

#include "qm-base/encoding.hpp"

namespace qm::hub {

using qm::base::base32_lower;
using qm::base::base64url_decode;
using qm::base::base64url_encode;

std::string hex_encode(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// The 32 raw bytes of the SHA-256 digest.
std::string sha256_bytes(std::string_view bytes);

// Equal texts, compared over their whole length whatever the first difference (lengths first).
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace qm::hub
