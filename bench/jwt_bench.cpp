// Verifications per second of JwtVerifier::verify for a token whose key is cached.
// Usage: qm_jwt_bench [seconds]; prints "verify/s <n>".
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "qm-hub/jwt/jwt_verifier.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_value.hpp"

namespace {

using qm::proto::Object;
using qm::proto::Value;

// This fetcher returns the one JWKS stored in it and reaches no network.
struct OneKey : qm::hub::JwksFetcher {
  Value jwks;
  qm::base::Result<Value> fetch() override { return jwks; }
};

// ES256 tokens carry the signature as raw r||s (32 big-endian bytes each), but EVP_DigestSign
// produces DER. This function signs and then converts. The first EVP_DigestSign call only sizes
// the buffer. The second sets len to the actual DER length, which d2i then reads.
std::string raw_signature(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  std::size_t len = 0;
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string der(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  // BN_bn2binpad left-pads each of r and s with zeros to exactly 32 bytes, so out is always 64
  // bytes.
  std::string out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char point[65];
  std::size_t len = 0;
  // The uncompressed point is 65 bytes: a prefix byte, then 32 bytes of X, then 32 of Y. That
  // layout is why the JWK takes substr(1, 32) and substr(33, 32).
  EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof point, &len);
  auto fetcher = std::make_shared<OneKey>();
  const std::string_view p(reinterpret_cast<char*>(point), len);
  fetcher->jwks = Value(Object{{"keys", Value(Value::Array{Value(Object{
                                             {"kty", "EC"}, {"crv", "P-256"}, {"kid", "k1"},
                                             {"x", qm::hub::base64url_encode(p.substr(1, 32))},
                                             {"y", qm::hub::base64url_encode(p.substr(33, 32))}})})}});
  // now is 600 seconds before the token's exp of 1800000600, so the time check always passes.
  const std::uint64_t now = 1'800'000'000;
  std::string input = qm::hub::base64url_encode(R"({"alg":"ES256","kid":"k1"})") + "." +
                      qm::hub::base64url_encode(R"({"iss":"https://id.test","aud":"a","sub":"s","exp":1800000600})");
  const std::string token = input + "." + qm::hub::base64url_encode(raw_signature(key, input));
  // The issuer and audience given here match the token's iss and aud. The callback ignores
  // whatever string it is passed.
  qm::hub::JwtVerifier verifier(fetcher, "https://id.test", "a", [](std::string_view) {});
  // One verification runs before the clock starts, so a token that fails ends the run instead of
  // reporting a rate of zero.
  if (!verifier.verify(token, now)) {
    std::fprintf(stderr, "the benchmark token does not verify\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  std::chrono::duration<double> took{};
  do {
    // The clock is read once per 100 verifications, keeping its cost out of each one. Only
    // successful verifications are counted, and at least one batch always runs.
    for (int i = 0; i < 100; ++i) count += verifier.verify(token, now).has_value();
    took = std::chrono::steady_clock::now() - start;
  } while (took.count() < seconds);
  // The rate is successes divided by the measured elapsed time, which can slightly exceed the
  // requested seconds.
  std::printf("verify/s %.0f\n", static_cast<double>(count) / took.count());
  EVP_PKEY_free(key);
  return 0;
}
