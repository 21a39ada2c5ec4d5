// Signing a device in, and pairing a new one.
#include <algorithm>

#include <fmt/format.h>

#include "qm-base/utf8.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/pairing.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;
using qm::proto::Via;

constexpr uint64_t kSignInWindow = 60;
constexpr std::string_view kRemoteSafe[] = {"read", "chat", "approve"};

// Indexes kViaWords by the enum's numeric value, so the enum order and that table must line up.
std::string via_word(Via via) { return std::string(qm::proto::kViaWords[static_cast<std::size_t>(via)]); }

Value words(const std::vector<std::string>& list) {
  Value::Array out;
  for (const auto& w : list) out.emplace_back(w);
  return Value(std::move(out));
}

// Only relay and tunnel count as remote; every other route keeps the stored scopes.
bool is_remote(Via via) { return via == Via::relay || via == Via::tunnel; }

// Keeps only the scopes found in kRemoteSafe, in their listed order, so admin and
// approve-destructive are dropped.
std::vector<std::string> remote_safe(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes)
    if (std::find(std::begin(kRemoteSafe), std::end(kRemoteSafe), s) != std::end(kRemoteSafe)) out.push_back(s);
  return out;
}

// Drops words outside kAllScopes, so an unknown word on a pairing code never reaches a stored
// device.
std::vector<std::string> known_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes)
    if (std::find(std::begin(kAllScopes), std::end(kAllScopes), s) != std::end(kAllScopes)) out.push_back(s);
  return out;
}

}  // namespace

qm::base::Result<SignedIn> Hub::check_connect(const std::string& nonce, const qm::proto::ConnectFrame& frame, Via via,
                                              const std::optional<std::string>& tailnet_login) {
  // Clamped at zero so a negative clock cannot wrap when it is cast to unsigned seconds.
  const int64_t now_ms = std::max<int64_t>(0, clock_());
  const uint64_t now_secs = static_cast<uint64_t>(now_ms) / 1000;
  auto refuse = [&](const std::string& why) -> qm::base::Result<SignedIn> {
    // The device id is client text, so it is cut to 40 characters before it becomes an audit
    // actor.
    audit_coalesced("connect.refused", "device:" + truncate_text(frame.device, 40), "web",
                    Value(Object{{"why", why}, {"via", via_word(via)}}));
    return qm::base::fail(why);
  };
  // Refusals made before the counting starts, like this one, are audited but add no failure.
  if (cut_.load()) return refuse("remote access is cut");

  const bool known = store_->get_device(frame.device).has_value();
  // A known device has its own bucket of 10 failures per 60-second window. All unknown ids share
  // one bucket of 60, so made-up ids do not each get a fresh allowance.
  const std::string fail_key = known ? "connect-fail:" + frame.device : "connect-fail:unknown";
  const uint32_t fail_limit = known ? 10 : 60;
  // Over the limit a refusal says so and counts no further; a correct signature still signs in,
  // since only the device's owner can make one and the count would otherwise lock the owner out.
  const auto locked = limiter_.peek(fail_key, fail_limit, kSignInWindow, now_secs);
  auto counted = [&](const std::string& why) {
    // While the bucket is locked, a failure reports the wait and adds no hit.
    if (locked) return refuse(fmt::format("too many failed sign-ins; try again in {} s", *locked));
    (void)limiter_.hit(fail_key, fail_limit, kSignInWindow, now_secs);
    return refuse(why);
  };

  if (frame.protocol != 1) return counted("unsupported protocol");
  auto device = store_->get_device(frame.device);
  if (!device) return counted("unknown device");
  if (device->revoked_at) return counted("revoked device");

  // Text that is not valid base64url becomes an empty signature and is refused as a bad signature,
  // not as a separate error.
  std::string signature = base64url_decode(frame.signature).value_or("");
  // The signed text binds the box id, the given nonce and the device id.
  auto text = qm::proto::connect_signing_text(box_id_, nonce, device->id);
  if (!text || !qm::proto::verify_signature(device->public_key, *text, signature)) return counted("bad signature");

  // In required account mode the token must verify and its subject must equal the pinned owner.
  // While no owner is pinned, sign-in is refused.
  if (settings_.account_mode == qm::config::AccountMode::required) {
    if (!verifier_) return counted("the account check is not available");
    if (!frame.account) return counted("the owner's account token is required");
    auto claims = verifier_->verify(*frame.account, now_secs);
    if (!claims) return counted("account token: " + claims.error());
    auto owner = store_->meta_get("owner_sub");
    if (!owner) return counted("no owner is pinned yet");
    if (claims->subject != *owner) return counted("the account is not the owner's");
  }
  const std::string& required_login = settings_.tailnet.require_login;
  // An absent tailnet login never equals a non-empty required login, so it is refused.
  if (via == Via::tailnet && !required_login.empty() && tailnet_login != required_login)
    return counted("the tailnet identity is not the expected one");

  // Touched only after every check has passed.
  store_->touch_device(device->id, static_cast<int64_t>(now_secs));
  // Narrowed by the route and by what was stored at pairing, never by what the client says it is.
  std::vector<std::string> scopes = device->scope;
  // Phones and CLI devices keep their stored scopes on every route. Other kinds that arrive over
  // relay or tunnel keep only read, chat and approve.
  if (is_remote(via) && device->kind != "phone" && device->kind != "cli") scopes = remote_safe(scopes);
  (void)audit("connect", "device:" + device->id, "web", std::nullopt,
              Value(Object{{"via", via_word(via)}, {"name", device->name}, {"scope", words(scopes)}}));
  return SignedIn{Caller{Caller::Device{device->id, device->name, std::move(scopes)}}, via};
}

qm::base::expected<qm::proto::PairResult, PairError> Hub::pair_device(const qm::proto::PairFields& request, Via via) {
  using K = PairError::Kind;
  const int64_t now_ms = std::max<int64_t>(0, clock_());
  const uint64_t now_secs = static_cast<uint64_t>(now_ms) / 1000;
  auto failed = [&](Value data) { (void)audit("pair.failed", "stranger", "web", std::nullopt, data); };
  if (cut_.load()) return qm::base::unexpected(PairError{K::refused, 0, {}});

  // Over the limit a wrong code is answered with the lockout, but a right one still pairs: only
  // the owner holds it, and guesses by anyone else on the machine must not lock the owner out.
  const auto locked = pair_attempt_limit(pair_limiter_, pair_limit_, "device", now_secs);
  auto claimed = pairing_codes_.claim(PairingCodeKind::device(), request.code, now_ms);
  // The code is tried as a device code first, then as an app code. Which kind matched decides the
  // remote narrowing below.
  if (!claimed) claimed = pairing_codes_.claim(PairingCodeKind::app(), request.code, now_ms);
  if (!claimed && locked) {
    audit_coalesced("pair.lockout", "stranger", "web",
                    Value(Object{{"kind", "device"}, {"retry_secs", locked->retry_after}}));
    return qm::base::unexpected(PairError{K::locked, locked->retry_after, {}});
  }
  if (!claimed) {
    audit_coalesced("pair.failed", "stranger", "web", Value(Object{{"kind", "device"}}));
    return qm::base::unexpected(PairError{K::refused, 0, {}});
  }

  auto key = base64url_decode(request.public_key);
  // Accepts only the 65-byte form that starts with 0x04, the uncompressed point layout.
  if (!key || key->size() != 65 || (*key)[0] != '\x04') {
    failed(Value(Object{{"kind", "device"}, {"why", "bad key"}}));
    return qm::base::unexpected(PairError{K::bad, 0, "publicKey must be the 65-byte uncompressed P-256 point"});
  }

  std::optional<std::string> account_sub;
  if (settings_.account_mode == qm::config::AccountMode::required) {
    auto refuse = [&](const std::string& why) {
      failed(Value(Object{{"kind", "device"}, {"why", why}}));
      return qm::base::unexpected(PairError{K::refused, 0, {}});
    };
    if (!verifier_) return refuse("the account check is not available");
    if (!request.account) return refuse("the owner's account token is required");
    auto claims = verifier_->verify(*request.account, now_secs);
    if (!claims) return refuse(claims.error());
    auto owner = store_->meta_get("owner_sub");
    // The first account to pair pins owner_sub. After that only the same subject may pair, and
    // check_connect compares against that pin.
    if (owner && *owner != claims->subject) return refuse("another account");
    if (!owner) (void)store_->meta_set("owner_sub", claims->subject);
    account_sub = claims->subject;
  }

  std::string kind = "web";
  // Any other kind, or none, is stored as web.
  if (request.kind == "phone" || request.kind == "cli") kind = *request.kind;
  // Trimmed, cut to 60 characters, stripped of hidden characters and trimmed again, since
  // stripping can leave white space at the edges. A name made only of spaces and hidden characters
  // ends up as unnamed device.
  std::string name(qm::base::trim_white_space(
      strip_hidden_chars(truncate_text(qm::base::trim_white_space(request.name), 60))));
  if (name.empty()) name = "unnamed device";
  std::vector<std::string> scopes = known_scopes(claimed->scopes);
  // App codes keep their scopes over remote routes; only device codes are narrowed.
  if (is_remote(via) && claimed->kind == PairingCodeKind::device()) scopes = remote_safe(scopes);

  StoredDevice device{new_id("dev"), name,   *key, account_sub, scopes, kind, static_cast<int64_t>(now_secs),
                      static_cast<int64_t>(now_secs), std::nullopt};
  if (auto r = store_->insert_device(device); !r) return qm::base::unexpected(PairError{K::internal, 0, r.error()});
  (void)audit("pair.device", "stranger", "web", std::nullopt,
              Value(Object{{"device", device.id}, {"name", name}, {"kind", kind}, {"scope", words(scopes)}}));
  emit_event(std::nullopt, "status",
             qm::proto::to_json_value(qm::proto::StatusEvent(qm::proto::DevicePairedStatus{device.id, name})), true);
  // Returns the new device id, this box's id and its public key in base64url, along with the
  // scopes granted.
  return qm::proto::PairResult{device.id, box_id_, base64url_encode(box_key_.public_key()), scopes};
}

}  // namespace qm::hub
