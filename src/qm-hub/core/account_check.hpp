#pragma once
// The seam to the account-token verifier, present only when the hub requires an account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm-base/result.hpp"

namespace qm::hub {

struct AccountClaims {
  std::string subject;               // the token's "sub", never empty
  std::optional<std::string> email;  // its "email" when that is a text
  uint64_t exp = 0;                  // its expiry, seconds since the Unix epoch
};

class AccountCheck {
 public:
  virtual ~AccountCheck() = default;
  // The token's claims, or the verifier's error text. Time in seconds since the Unix epoch.
  [[nodiscard]] virtual qm::base::Result<AccountClaims> verify(std::string_view token, uint64_t now_secs) = 0;
};

}  // namespace qm::hub
