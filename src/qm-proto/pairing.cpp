/*
 * Serializes and reads the pairing records through the record engine, builds the connect and
 * approve texts a device signs, and checks ECDSA P-256 signatures over them with OpenSSL.
 * SigningTextBuilder is the only place a SigningText is made, and it refuses any value holding a
 * control character. Verification turns the raw point into an EVP_PKEY checked on the curve, turns
 * raw r||s into DER, then runs a SHA-256 digest verify. P256PublicKey keeps the parsed key so
 * repeated checks skip reading the point, and its two methods clear OpenSSL's error queue after
 * their work.
 */
#include "qm-proto/pairing.hpp"

#include "qm-proto/json_engine.hpp"
#include "qm-base/utf8.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <utility>

namespace qm::proto {

void write_pair_offer(const PairOffer& offer, std::string& out) { append_json(out, offer); }
Value pair_offer_to_value(const PairOffer& offer) { return to_json_value(offer); }
Value write_pair_result(const PairResult& result) { return to_json_value(result); }
// Takes the caller's record over: it is moved into a local and is left moved-from when this
// returns.
Value pair_result_to_value(PairResult&& result) {
  PairResult taken = std::move(result);
  return write_pair_result(taken);
}

[[nodiscard]] qm::base::Result<PairRequest> pair_request_from_str(std::string_view body) {
  return read_json_bytes<PairRequest>(body);
}
[[nodiscard]] qm::base::Result<JwtHeader> jwt_header_from_bytes(std::string_view bytes) {
  return read_json_bytes<JwtHeader>(bytes);
}

namespace {

// A C0 control, DEL, or a C1 control; ill-formed bytes read as U+FFFD, which is none.
bool holds_control_character(std::string_view s) {
  // Walks code points, not bytes, so a C1 control encoded as two UTF-8 bytes is found; for the
  // three bytes a, line feed, b, the decode at index 1 yields a C0 control and the answer is true.
  for (std::size_t i = 0; i < s.size();) {
    auto d = base::decode_next(s, i);
    if (base::is_control(d.ch)) return true;
    i += d.len;
  }
  return false;
}

struct NamedValue {
  std::string_view name;
  std::string_view value;
};

}  // namespace

// A value with a line feed (or any control character) would let one text stand for another, so
// such a value is refused and nothing is signed or checked.
struct SigningTextBuilder {
  // Joins first_line, each value and a non-empty last_line with one line feed between them and
  // none at the end. Only the values are checked, because the first and last lines are the
  // callers' fixed texts. Box B, nonce N and device D give "qm-hub/1 connect", B, N and D on four
  // lines. The first refused value ends the build, and its name goes into the error.
  static qm::base::Result<SigningText> build(std::string_view first_line, std::initializer_list<NamedValue> values,
                                             std::string_view last_line) {
    std::string text(first_line);
    for (const NamedValue& v : values) {
      if (holds_control_character(v.value)) return fail(fmt::format("the {} holds a control character", v.name));
      text.push_back('\n');
      text.append(v.value);
    }
    if (!last_line.empty()) {
      text.push_back('\n');
      text.append(last_line);
    }
    return SigningText(std::move(text));
  }
};

[[nodiscard]] qm::base::Result<SigningText> connect_signing_text(std::string_view box_id, std::string_view nonce,
                                                                 std::string_view device_id) {
  return SigningTextBuilder::build("qm-hub/1 connect",
                                   {{"box id", box_id}, {"nonce", nonce}, {"device id", device_id}}, {});
}

[[nodiscard]] qm::base::Result<SigningText> approval_signing_text(std::string_view box_id, std::string_view approval_id,
                                                                  std::string_view approval_hash, bool allow) {
  return SigningTextBuilder::build(
      "qm-hub/1 approve", {{"box id", box_id}, {"approval id", approval_id}, {"approval hash", approval_hash}},
      allow ? "allow" : "deny");
}

[[nodiscard]] qm::base::Result<SigningText> approval_signing_text(std::string_view box_id, const ApprovalInfo& approval,
                                                                  bool allow) {
  return approval_signing_text(box_id, approval.id, approval.hash, allow);
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> p256_public_key(std::string_view point) {
  // Only the uncompressed form is read: the byte 0x04, then 32-byte x and y, 65 bytes in all.
  if (point.size() != 65 || static_cast<unsigned char>(point[0]) != 0x04) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  // A writable array because OpenSSL's string parameter takes a char pointer; the size 0 lets
  // OpenSSL take the length from the text.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  // The point must lie on the curve.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// r||s as the DER form OpenSSL verifies.
std::string der_signature(std::string_view raw) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!sig) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // Big-endian 32-byte halves; verify_der has already checked that raw holds exactly 64 bytes.
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 owns r and s only when it succeeds, so on failure they are freed here; BN_free
  // ignores a null pointer.
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The first call only measures. The second writes through out, which OpenSSL advances, and it
  // must write the same count.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != len) return {};
  return der;
}

bool verify_der(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::string der = der_signature(signature);
  if (der.empty()) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // SHA-256 of the message is checked against the DER form; only a result of 1 counts, so a wrong
  // signature (0) and an internal error (negative) both give false.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<P256PublicKey> P256PublicKey::from_point(std::string_view point) {
  auto key = p256_public_key(point);
  ERR_clear_error();  // a refused key leaves OpenSSL's queue clean for its next user
  if (!key) return std::nullopt;
  // A shared owner with the same freeing deleter, so copies of the key share one EVP_PKEY, freed
  // with the last copy.
  return P256PublicKey(std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{}));
}

bool P256PublicKey::verify(std::string_view message, std::string_view signature) const {
  bool ok = verify_der(key_.get(), message, signature);
  // A failed check can leave entries on this thread's OpenSSL error queue; they are cleared
  // whatever the outcome.
  ERR_clear_error();
  return ok;
}

bool verify_signature_bytes(std::string_view public_key, std::string_view message, std::string_view signature) {
  // A signature of the wrong size fails before the costlier reading and curve check of the key.
  if (signature.size() != 64) return false;
  auto key = P256PublicKey::from_point(public_key);
  return key && key->verify(message, signature);
}

bool verify_signature(std::string_view public_key, const SigningText& text, std::string_view signature) {
  return verify_signature_bytes(public_key, text.text(), signature);
}

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_ENTRY_POINTS(qm::proto::PairOffer)
QM_JSON_ENTRY_POINTS(qm::proto::PairRequest)
QM_JSON_ENTRY_POINTS(qm::proto::PairResult)
QM_JSON_ENTRY_POINTS(qm::proto::JwtHeader)
