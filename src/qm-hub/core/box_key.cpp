/*
 * Parses, generates, stores and uses the box's P-256 identity key. parse_box_key walks the PKCS#8
 * DER by hand with read_tlv and check_layout before OpenSSL parses it, then has OpenSSL build the
 * key, checks the key pair, and keeps both the document and the 65-byte public point.
 * generate_box_key serializes a fresh key and sends it back through parse_box_key, so new and
 * loaded keys meet the same checks, and load_or_create_box_key chooses between the two on whether
 * the file exists. sign turns OpenSSL's DER signature into fixed r and s bytes, and box_id_of
 * derives the short id from the public point.
 */
#include "qm-hub/core/box_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/private_file.hpp"
#include "qm-hub/util/encoding.hpp"

namespace qm::hub {

namespace {

using qm::base::fail;

// Used where the callers treat an OpenSSL failure as unrecoverable: the process stops instead of
// returning a partial key or signature.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// One DER element: tag, contents, and what follows it.
struct Tlv {
  unsigned char tag = 0;
  std::string_view body;
  std::string_view rest;
};

// Short lengths take one byte, and long forms may use only one or two length bytes, so a body is
// at most 65535 bytes. For example, 30 82 01 00 gives a 256-byte body starting at offset 4.
// Indefinite lengths, longer length fields and bodies that run past the input all give nullopt.
std::optional<Tlv> read_tlv(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  Tlv t;
  t.tag = static_cast<unsigned char>(in[0]);
  std::size_t len = static_cast<unsigned char>(in[1]);
  std::size_t at = 2;
  if (len & 0x80) {
    std::size_t n = len & 0x7F;
    if (n == 0 || n > 2 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    at += n;
  }
  if (in.size() - at < len) return std::nullopt;
  t.body = in.substr(at, len);
  t.rest = in.substr(at + len);
  return t;
}

constexpr std::string_view kOidEcPublicKey = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01";
constexpr std::string_view kOidPrime256v1 = "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";

// The public point of the ECPrivateKey inside the document, after checking the layout.
[[nodiscard]] qm::base::Result<std::string> check_layout(std::string_view der) {
  auto info = read_tlv(der);
  if (!info || info->tag != 0x30 || !info->rest.empty()) return fail("not a DER PrivateKeyInfo");
  auto version = read_tlv(info->body);
  if (!version || version->tag != 0x02 || version->body != std::string_view("\x00", 1))
    return fail("not a PKCS#8 version 1 document");
  auto alg = read_tlv(version->rest);
  if (!alg || alg->tag != 0x30) return fail("no algorithm identifier");
  if (!alg->body.starts_with(kOidEcPublicKey)) return fail("the algorithm is not an elliptic-curve key");
  if (alg->body.substr(kOidEcPublicKey.size()) != kOidPrime256v1) return fail("the curve is not P-256");
  auto octets = read_tlv(alg->rest);
  if (!octets || octets->tag != 0x04) return fail("no private key");
  auto ec = read_tlv(octets->body);
  if (!ec || ec->tag != 0x30) return fail("the private key is not an ECPrivateKey");
  auto ec_version = read_tlv(ec->body);
  if (!ec_version || ec_version->tag != 0x02 || ec_version->body != std::string_view("\x01", 1))
    return fail("not an ECPrivateKey of version 1");
  auto scalar = read_tlv(ec_version->rest);
  if (!scalar || scalar->tag != 0x04 || scalar->body.size() != 32) return fail("the private scalar is not 32 bytes");
  std::string_view rest = scalar->rest;
  auto next = read_tlv(rest);
  // The curve parameters element is optional, but when it is present it must be exactly the curve
  // element the algorithm named.
  if (next && next->tag == 0xA0) {
    if (next->body != kOidPrime256v1) return fail("the key names another curve");
    rest = next->rest;
    next = read_tlv(rest);
  }
  if (!next || next->tag != 0xA1) return fail("the public point is missing");
  auto bits = read_tlv(next->body);
  if (!bits || bits->tag != 0x03 || bits->body.size() != 66 || bits->body[0] != 0 || bits->body[1] != 0x04)
    return fail("the public point is not an uncompressed P-256 point");
  // Drops the BIT STRING's leading unused-bits byte, which leaves the 65-byte point that
  // parse_box_key compares with OpenSSL's.
  return std::string(bits->body.substr(1));
}

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale reason.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the key does not parse";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "the key does not parse";
}

// Any length but 65 is refused, so a compressed encoding does not pass.
[[nodiscard]] qm::base::Result<std::string> raw_public_point(EVP_PKEY* pkey) {
  unsigned char buf[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len) != 1 ||
      len != 65)
    return fail("no uncompressed public point");
  return std::string(reinterpret_cast<char*>(buf), len);
}

}  // namespace

// pkey_ takes the key right after it is created, so every later early return in parse_box_key
// frees it through this deleter.
void BoxKey::PkeyFree::operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }

BoxKey::~BoxKey() = default;

[[nodiscard]] qm::base::Result<BoxKey> parse_box_key(std::string_view pkcs8) {
  auto refuse = [](const std::string& why) { return fail("not a P-256 key: " + why); };
  // The hand check runs first, so OpenSSL only parses documents of the one accepted layout. The
  // point it returns is kept for the byte comparison below.
  auto point = check_layout(pkcs8);
  if (!point) return refuse(point.error());
  const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
  if (!info) return refuse(openssl_reason());
  EVP_PKEY* raw = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!raw) return refuse(openssl_reason());
  BoxKey key;
  key.pkey_.reset(raw);
  // The stored point must be the one the private scalar gives.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(raw, nullptr);
  bool pair_ok = ctx && EVP_PKEY_pairwise_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Clears whatever the pairwise check queued, so it is not read as the reason of a later failure.
  ERR_clear_error();
  if (!pair_ok) return refuse("the public point does not belong to the private key");
  auto pub = raw_public_point(raw);
  // OpenSSL's encoding of the public key must match the point stored in the document byte for
  // byte.
  if (!pub || *pub != *point) return refuse("the public point does not belong to the private key");
  key.pkcs8_ = std::string(pkcs8);
  key.public_ = std::move(*pub);
  return key;
}

BoxKey generate_box_key() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!pkey) fatal("key generation");
  // Round-trips the fresh key through PKCS#8 DER and parse_box_key, so the key returned is the
  // exact document that gets saved, and it has passed the checks a loaded key would.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  EVP_PKEY_free(pkey);
  if (!info) fatal("key generation");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) fatal("key generation");
  std::string doc(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto key = parse_box_key(doc);
  if (!key) fatal("a fresh key parses");
  return std::move(*key);
}

[[nodiscard]] qm::base::Result<BoxKey> load_or_create_box_key(const std::string& path) {
  auto content = qm::config::read_private_file(path);
  if (content) {
    auto key = parse_box_key(content->bytes);
    if (!key) return fail(fmt::format("{}: {}", path, key.error()));
    return key;
  }
  // Only a missing file leads to a new key. Any other read error is returned, so an unreadable key
  // file is never overwritten.
  if (!content.error().not_found()) return fail(fmt::format("{}: {}", path, content.error().text));
  BoxKey key = generate_box_key();
  std::string dir = qm::base::parent_of(path);
  if (auto r = qm::config::create_dirs(dir, 0755); !r)
    return fail(fmt::format("{}: {}", dir, qm::base::os_error_text(r.error().code)));
  if (auto r = qm::config::write_private_file(path, key.pkcs8()); !r)
    return fail(fmt::format("{}: {}", path, r.error().text));
  return key;
}

std::string BoxKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) fatal("signing");
  size_t der_len = 0;
  std::string der;
  // The first EVP_DigestSign call only asks for a size and the second signs. The length is trimmed
  // afterwards because a DER signature can be shorter than the size reported.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey_.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &der_len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  if (ok) {
    der.resize(der_len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &der_len,
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    der.resize(der_len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) fatal("signing");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Converts the DER pair into 64 bytes: r and s are each left-padded with zeros to 32 bytes, and
  // a value that would need more makes the pad call fail.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) fatal("signing");
  std::string out(64, '\0');
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  bool fits = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
              BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!fits) fatal("signing");
  return out;
}

std::string box_id_of(std::string_view public_key) {
  std::string digest = sha256_bytes(public_key);
  if (digest.size() != 32) fatal("a SHA-256 digest has 32 bytes");
  // Ten bytes are 80 bits, which base32 spells in 16 characters.
  return base32_lower(std::string_view(digest).substr(0, 10));
}

}  // namespace qm::hub
