/*
 * Verifies ES256 JSON Web Tokens against P-256 keys from a JWKS fetched over HTTP. `verify` splits
 * and decodes the token, then asks `candidates` for keys. Under the mutex, `candidates` refetches
 * when the keys are empty, too old or lack the token's kid, but at most once per retry interval,
 * and a failed refetch keeps the old keys. The signature is checked before the payload is read,
 * and the issuer, audience, expiry, not-before and subject are checked after it. Any refetch
 * warning reaches the warn sink only after the lock is released.
 */
#include "qm-hub/jwt/jwt_verifier.hpp"

#include <mutex>

#include <fmt/format.h>

#include "qm-base/message_text.hpp"
#include "qm-hub/log/log_writer.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-hub/util/jwk.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub {

namespace {

using base::fail;
using proto::Value;

constexpr auto kJwksTimeout = std::chrono::seconds(10);
constexpr std::size_t kJwksLimit = 4194304;
constexpr std::string_view kNoKey = "the signature does not match any key of the identity service";

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A difference of times that is 0 when `now` is the earlier.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Only an unsigned integer counts, so a negative, fractional or text value reads as absent.
std::optional<std::uint64_t> non_negative_integer(const Value* v) {
  if (v && v->kind() == Value::Kind::u64) return v->as_u64();
  return std::nullopt;
}

}  // namespace

qm::base::Result<Value> HttpJwksFetcher::fetch() {
  auto reply = http_request("GET", url_, {}, std::nullopt, kJwksTimeout, kJwksLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(fmt::format("{} answered {}", url_, reply->status));
  return parse_json_reply(*reply);
}

std::vector<JwkKey> usable_keys(const Value& jwks) {
  std::vector<JwkKey> out;
  const Value* keys = jwks.find("keys");
  if (!keys || !keys->is_array()) return out;
  for (const Value& key : keys->as_array()) {
    if (!key.is_object()) continue;
    const Value* kty = key.find("kty");
    const Value* crv = key.find("crv");
    if (!kty || !kty->is_string() || kty->as_string() != "EC") continue;
    if (!crv || !crv->is_string() || crv->as_string() != "P-256") continue;
    // A key without `use` is kept; only a `use` that is a text other than "sig" excludes it.
    if (const Value* use = key.find("use"); use && use->is_string() && use->as_string() != "sig") continue;
    auto point = parse_jwk_point(key.as_object());
    if (!point) continue;
    auto checked = proto::P256PublicKey::from_point(point->point);
    // The key is stored even when `from_point` fails. Such an entry can still match a kid, but the
    // check in `verify` skips it, so it never verifies a signature.
    out.push_back(JwkKey{std::move(point->point), std::move(point->kid), std::move(checked)});
  }
  return out;
}

JwtVerifier::JwtVerifier(std::shared_ptr<JwksFetcher> fetcher, std::string_view issuer, std::string audience,
                         WarnSink warn)
    : fetcher_(std::move(fetcher)),
      issuer_(without_trailing_slashes(issuer)),
      audience_(std::move(audience)),
      warn_(warn ? std::move(warn) : WarnSink([](std::string_view text) {
        hub_log(HubLogLevel::warn, kJwtLogTarget, text);
      })) {}

// Runs only from `candidates`, under `mu_`. `last_attempt_` is set before fetching, so a failed
// fetch also holds off the next try for kJwksRetrySecs.
std::optional<std::string> JwtVerifier::refetch(std::uint64_t now) {
  last_attempt_ = now;
  auto jwks = fetcher_->fetch();
  if (!jwks) return fmt::format("jwt: cannot fetch the JWKS ({}); keeping the old keys", jwks.error());
  auto keys = usable_keys(*jwks);
  if (keys.empty()) return "jwt: the JWKS held no usable ES256 key; keeping the old keys";
  keys_ = std::move(keys);
  fetched_at_ = now;
  return std::nullopt;
}

std::vector<JwkKey> JwtVerifier::candidates(const std::optional<std::string>& kid, std::uint64_t now,
                                            std::optional<std::string>& warning) {
  std::lock_guard lock(mu_);
  // Because `since` saturates, a clock that has gone backwards gives 0, and the last attempt
  // counts as recent.
  const bool recent = last_attempt_ && since(now, *last_attempt_) < kJwksRetrySecs;
  const auto holds_kid = [&] {
    for (const auto& k : keys_) {
      if (k.kid && k.kid == kid) return true;
    }
    return false;
  };
  // Keys are stale when there are none, when they are older than kJwksMaxAgeSecs, or when the
  // token names a kid that no key holds.
  const bool stale = keys_.empty() || since(now, fetched_at_) > kJwksMaxAgeSecs || (kid && !holds_kid());
  // Within the retry window, even stale keys are used as they are.
  if (stale && !recent) warning = refetch(now);
  std::vector<JwkKey> out;
  for (const auto& k : keys_) {
    // A token without a kid is tried against every key. One with a kid is tried only against keys
    // carrying that same kid.
    if (!kid || (k.kid && *k.kid == *kid)) out.push_back(k);
  }
  return out;
}

qm::base::Result<AccountClaims> JwtVerifier::verify(std::string_view token, std::uint64_t now) {
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t at = 0;;) {
    std::size_t dot = token.find('.', at);
    // The check comes before a fourth part is stored, so "a.b.c.d" fails here, while "a.b" leaves
    // the loop with a count of 2 and fails below.
    if (count == 3) return fail("not a JWT");
    parts[count++] = token.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (count != 3) return fail("not a JWT");

  auto header_bytes = base64url_decode(parts[0]);
  if (!header_bytes) return fail("bad header encoding");
  auto header = proto::jwt_header_from_bytes(*header_bytes);
  if (!header) return fail("bad header: " + header.error());
  if (header->alg != "ES256") return fail(fmt::format("the algorithm {} is not accepted (ES256 only)", header->alg));
  auto signature = base64url_decode(parts[2]);
  if (!signature) return fail("bad signature encoding");
  // The signature covers the encoded header and payload exactly as they arrived, not a re-encoding
  // of them.
  const std::string signed_input = std::string(parts[0]) + "." + std::string(parts[1]);

  std::optional<std::string> warning;
  std::vector<JwkKey> keys = candidates(header->kid, now, warning);
  if (warning) warn_(*warning);
  // An ES256 signature is 64 bytes, r followed by s; any other length cannot match.
  if (keys.empty() || signature->size() != 64) return fail(std::string(kNoKey));
  bool verified = false;
  for (const auto& key : keys) {
    if (key.key && key.key->verify(signed_input, *signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return fail(std::string(kNoKey));

  auto payload_bytes = base64url_decode(parts[1]);
  if (!payload_bytes) return fail("bad payload encoding");
  auto payload = proto::json_value_from_bytes(*payload_bytes);
  if (!payload) return fail("bad payload: " + payload.error());

  const Value* iss = payload->find("iss");
  // A missing or non-text iss becomes empty, which matches only an issuer that is empty after
  // trimming.
  std::string_view token_issuer = iss && iss->is_string() ? std::string_view(iss->as_string()) : std::string_view();
  if (without_trailing_slashes(token_issuer) != issuer_) {
    return fail(fmt::format("issuer {} is not {}", base::quote_for_message(token_issuer),
                            base::quote_for_message(issuer_)));
  }
  const Value* aud = payload->find("aud");
  bool for_us = false;
  // Audience may be a single text or an array; one equal element is enough.
  if (aud && aud->is_string()) for_us = aud->as_string() == audience_;
  if (aud && aud->is_array()) {
    for (const Value& a : aud->as_array()) for_us = for_us || (a.is_string() && a.as_string() == audience_);
  }
  if (!for_us) return fail("the token is not for this audience");
  auto exp = non_negative_integer(payload->find("exp"));
  if (!exp) return fail("no exp");
  // Saturating: an expiry near the top of the range does not wrap round into the past.
  if ((*exp > UINT64_MAX - kJwtLeewaySecs ? UINT64_MAX : *exp + kJwtLeewaySecs) < now) {
    return fail("the token has expired");
  }
  if (auto nbf = non_negative_integer(payload->find("nbf"))) {
    // nbf is optional: absent or non-integer means no lower bound. The leeway is added to now, so
    // a token becomes usable kJwtLeewaySecs before its nbf.
    if ((now > UINT64_MAX - kJwtLeewaySecs ? UINT64_MAX : now + kJwtLeewaySecs) < *nbf) {
      return fail("the token is not valid yet");
    }
  }
  const Value* sub = payload->find("sub");
  // An empty subject is refused like a missing one.
  if (!sub || !sub->is_string() || sub->as_string().empty()) return fail("no sub");
  AccountClaims claims;
  claims.subject = sub->as_string();
  if (const Value* email = payload->find("email"); email && email->is_string()) claims.email = email->as_string();
  claims.exp = *exp;
  return claims;
}

std::shared_ptr<JwtVerifier> setup_jwt_verifier(std::string_view issuer, std::string_view jwks_url,
                                                std::string_view audience) {
  // Uses the default warn sink, which logs at warn level under kJwtLogTarget.
  return std::make_shared<JwtVerifier>(std::make_shared<HttpJwksFetcher>(std::string(jwks_url)), issuer,
                                       std::string(audience));
}

}  // namespace qm::hub
