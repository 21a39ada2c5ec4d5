#pragma once
// Randomness for identifiers, codes and tokens; a failing generator stops the program.

#include <cstddef>
#include <string>
#include <string_view>

#include "qm-base/encoding.hpp"

namespace qm::hub {

using qm::base::random_bytes;
// n characters drawn uniformly from "23456789ABCDEFGHJKMNPQRSTUVWXYZ".
std::string random_code(std::size_t n);
// base64url (no padding) of n random bytes.
std::string random_token(std::size_t n);
// prefix + "_" + 8 lower-case base32 characters of 5 random bytes.
std::string new_id(std::string_view prefix);

}  // namespace qm::hub
