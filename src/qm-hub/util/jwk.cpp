/*
 * Builds a P-256 public point from a JSON Web Key. "x" and "y" must each be a string that
 * base64url-decodes to exactly 32 bytes, or the whole key yields nothing. A "kid" is kept only
 * when it is a string.
 */
#include "qm-hub/util/jwk.hpp"

#include "qm-hub/util/encoding.hpp"

namespace qm::hub {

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
  // Uncompressed form: one 0x04 byte, then x, then y, 65 bytes in all.
  JwkPoint out{"\x04" + *x + *y, std::nullopt};
  if (const auto* kid = jwk.find("kid"); kid && kid->is_string()) out.kid = kid->as_string();
  return out;
}

}  // namespace qm::hub
