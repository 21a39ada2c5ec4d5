#pragma once
// The account-token verifier: checks an ES256 JSON Web Token of the identity service against its
// published key set, which it downloads on first use and keeps for an hour. A missing key or a
// stale set makes it fetch again, never twice within a minute of an attempt.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-hub/core/account_check.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub {

inline constexpr std::string_view kJwtLogTarget = "qm_hub::jwt";
inline constexpr std::uint64_t kJwksMaxAgeSecs = 3600;
inline constexpr std::uint64_t kJwksRetrySecs = 60;
inline constexpr std::uint64_t kJwtLeewaySecs = 120;

class JwksFetcher {
 public:
  virtual ~JwksFetcher() = default;
  [[nodiscard]] virtual qm::base::Result<proto::Value> fetch() = 0;
};

// GET of the key-set URL: 10 s, at most 4 MiB, status 200 only.
class HttpJwksFetcher final : public JwksFetcher {
 public:
  explicit HttpJwksFetcher(std::string url) : url_(std::move(url)) {}
  [[nodiscard]] qm::base::Result<proto::Value> fetch() override;

 private:
  std::string url_;
};

struct JwkKey {
  std::string point;  // 65 bytes: 0x04, x, y
  std::optional<std::string> kid;
  std::optional<proto::P256PublicKey> key;  // read once; nothing when the point is not on the curve
};

// The usable keys of a key set's "keys" array: EC P-256 keys for signing, in array order.
std::vector<JwkKey> usable_keys(const proto::Value& jwks);

class JwtVerifier final : public AccountCheck {
 public:
  // Where the two key-fetch warnings go; the hub's log at warn level by default.
  using WarnSink = std::function<void(std::string_view)>;

  JwtVerifier(std::shared_ptr<JwksFetcher> fetcher, std::string_view issuer, std::string audience,
              WarnSink warn = {});

  [[nodiscard]] qm::base::Result<AccountClaims> verify(std::string_view token, std::uint64_t now_secs) override;

  const std::string& issuer() const noexcept { return issuer_; }

 private:
  // The candidate keys for a token's kid, fetching first when the cache calls for it; a warning
  // of the fetch is handed out, to be written once the lock is released.
  std::vector<JwkKey> candidates(const std::optional<std::string>& kid, std::uint64_t now,
                                 std::optional<std::string>& warning);
  std::optional<std::string> refetch(std::uint64_t now);

  const std::shared_ptr<JwksFetcher> fetcher_;
  const std::string issuer_;
  const std::string audience_;
  const WarnSink warn_;

  // Held over a fetch, so that concurrent verifications wait for it rather than fetch twice;
  // nothing else is called under it.
  OrderedMutex mu_{LockRank::jwt_keys, "jwt keys"};
  std::vector<JwkKey> keys_;
  std::uint64_t fetched_at_ = 0;
  std::optional<std::uint64_t> last_attempt_;
};

// The verifier over an HttpJwksFetcher for the key-set URL; no network access until first use.
std::shared_ptr<JwtVerifier> setup_jwt_verifier(std::string_view issuer, std::string_view jwks_url,
                                                std::string_view audience);

}  // namespace qm::hub
