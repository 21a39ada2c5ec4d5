#pragma once
// Pairing records (the offer handed out, the request a device posts, the answer it gets), the
// header of an account token, and the two texts a device signs: the connect text at every
// sign-in and the approve text for an approval answer, with the check of such signatures.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-proto/client_frames.hpp"
#include "qm-proto/json.hpp"
#include "qm-proto/records.hpp"

struct evp_pkey_st;

namespace qm::proto {

struct PairOffer {
  std::uint32_t v = 1;
  std::string box_id;
  std::string box_key;  // the 65-byte uncompressed P-256 point, base64url without padding
  std::string code;
  std::uint64_t exp = 0;  // whole seconds since the Unix epoch
  std::vector<std::string> urls;
  static constexpr auto json() {
    return record<PairOffer>("PairOffer", field("v", &PairOffer::v), field("boxId", &PairOffer::box_id),
                             field("boxKey", &PairOffer::box_key), field("code", &PairOffer::code),
                             field("exp", &PairOffer::exp), field("urls", &PairOffer::urls));
  }
};

// The body of a POST to /v1/pair: the same fields and rules as the pair frame.
struct PairRequest : PairFields {
  static constexpr auto json() { return table<PairRequest>("PairRequest"); }
};

// Also the fields of the paired server frame.
struct PairResult {
  std::string device;
  std::string box_id;
  std::string box_key;
  std::vector<std::string> scope;
  static constexpr auto json() {
    return record<PairResult>("PairResult", field("device", &PairResult::device), field("boxId", &PairResult::box_id),
                              field("boxKey", &PairResult::box_key), field("scope", &PairResult::scope));
  }
};

struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
  static constexpr auto json() {
    return record<JwtHeader>("Header", field("alg", &JwtHeader::alg), field("kid", &JwtHeader::kid).or_default());
  }
};

void write_pair_offer(const PairOffer& offer, std::string& out);
Value pair_offer_to_value(const PairOffer& offer);
Value write_pair_result(const PairResult& result);
Value pair_result_to_value(PairResult&& result);
// Bytes in: every string must be valid UTF-8.
[[nodiscard]] qm::base::Result<PairRequest> pair_request_from_str(std::string_view body);
[[nodiscard]] qm::base::Result<JwtHeader> jwt_header_from_bytes(std::string_view bytes);

// A text to be signed or checked, built only by the builders below: its values hold no control
// character, so its lines are exactly the lines it was built from.
class SigningText {
 public:
  const std::string& text() const noexcept { return text_; }

 private:
  explicit SigningText(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend struct SigningTextBuilder;  // the builders' one way in
};

// "qm-hub/1 connect", box id, nonce, device id; one line feed between lines, none at the end.
[[nodiscard]] qm::base::Result<SigningText> connect_signing_text(std::string_view box_id,
                                                                               std::string_view nonce,
                                                                               std::string_view device_id);
// "qm-hub/1 approve", box id, approval id, approval hash, "allow" or "deny".
[[nodiscard]] qm::base::Result<SigningText> approval_signing_text(std::string_view box_id, std::string_view approval_id,
                                                                  std::string_view approval_hash, bool allow);
// The approve text from the hub's own record of the approval (its id and hash), not from what
// the client sent.
[[nodiscard]] qm::base::Result<SigningText> approval_signing_text(std::string_view box_id,
                                                                                const ApprovalInfo& approval,
                                                                                bool allow);

// ECDSA P-256 over SHA-256: public_key is the 65-byte uncompressed point, signature the 64 bytes
// r then s. False for a key or signature of another form and for any signature that does not verify.
bool verify_signature(std::string_view public_key, const SigningText& text, std::string_view signature);
// The same check over bytes another party chose to sign (an account token's header and payload).
bool verify_signature_bytes(std::string_view public_key, std::string_view message, std::string_view signature);

// A P-256 public key read and checked once, for a verifier that checks many signatures with it
// (reading a point and checking that it lies on the curve costs about as much as a signature check).
class P256PublicKey {
 public:
  // Nothing unless `point` is a 65-byte uncompressed point on the curve.
  static std::optional<P256PublicKey> from_point(std::string_view point);
  // As verify_signature_bytes; safe from many threads at once.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  explicit P256PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace qm::proto
