#pragma once
// The Kelvane platform's stored grant: a bearer token for one API base, the toolsets it allows
// and an optional expiry. The hub reads it from a private file; nothing here writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-proto/json.hpp"

namespace qm::proto {

struct StoredGrant {
  std::string token;
  std::string id;
  std::string api;
  std::vector<std::string> toolsets;
  std::optional<std::int64_t> expires_at;  // seconds since the Unix epoch; none: never expires
  std::int64_t created_at = 0;             // carried, not interpreted

  // Expired from the second expires_at on; `now` in whole seconds since the Unix epoch.
  bool is_expired(std::int64_t now) const { return expires_at && now >= *expires_at; }

  // expires_at is optional without a default: the array form must still give it (as null).
  static constexpr auto json() {
    return record<StoredGrant>("StoredGrant", field("token", &StoredGrant::token), field("id", &StoredGrant::id),
                               field("api", &StoredGrant::api), field("toolsets", &StoredGrant::toolsets),
                               field("expires_at", &StoredGrant::expires_at),
                               field("created_at", &StoredGrant::created_at));
  }
  friend bool operator==(const StoredGrant&, const StoredGrant&) = default;
};

// The file's content, object or array form, then only white space; every string must be UTF-8.
[[nodiscard]] qm::base::Result<StoredGrant> stored_grant_from_slice(std::string_view bytes);

}  // namespace qm::proto
