#pragma once
// The public point of a P-256 JSON Web Key.

#include <optional>
#include <string>

#include "qm-proto/json_value.hpp"

namespace qm::hub {

// The uncompressed SEC 1 point (0x04 || x || y) of a P-256 JSON Web Key and its "kid"; nothing
// unless "x" and "y" are base64url texts of 32 bytes each. Whether it lies on the curve is left
// to the signature check.
struct JwkPoint {
  std::string point;
  std::optional<std::string> kid;
  bool operator==(const JwkPoint&) const = default;
};
std::optional<JwkPoint> parse_jwk_point(const qm::proto::Object& jwk);

}  // namespace qm::hub
