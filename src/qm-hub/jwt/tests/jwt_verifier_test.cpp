/*
 * Tests JwtVerifier against a fake signer and a fake key set. IssuerKey makes P-256 keys, their
 * JWKs and ES256 signatures, and token() joins header, payload and signature. FakeFetcher hands
 * the verifier whatever key set or error the test put in `next` and counts the calls. The Verifier
 * fixture collects warnings instead of logging them, so tests can check both error texts and
 * warning texts. Time is passed in as seconds, so the cache's one-hour age and one-minute retry
 * are driven by adding to kNow. Later suites run HttpJwksFetcher against a scripted HTTP server
 * and the whole verifier against the fake issuer over TLS.
 */
#include "qm-hub/jwt/jwt_verifier.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_writer.hpp"
#include "tls_test_support.hpp"

namespace qm::hub {
namespace {

using proto::Object;
using proto::Value;

// A P-256 key of the fake identity service: its JWK and ES256 signatures (r then s).
class IssuerKey {
 public:
  // EVP_EC_gen makes a fresh key on the named curve, so each IssuerKey is a distinct signer.
  // Copying is deleted because the destructor frees the one EVP_PKEY it holds.
  explicit IssuerKey(const char* curve = "P-256") : key_(EVP_EC_gen(curve)) {}
  ~IssuerKey() { EVP_PKEY_free(key_); }
  IssuerKey(const IssuerKey&) = delete;

  Value jwk(std::optional<std::string> kid, std::string use = "sig", std::string crv = "P-256") const {
    // 133 bytes fits an uncompressed point up to P-521 (1 + 2 × 66). For P-256, OpenSSL writes 65
    // bytes: 0x04, then x, then y.
    unsigned char point[133];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    // Drops the leading byte and splits the rest in two. 65 bytes give a 32-byte x and y, and a
    // P-384 key's 97 bytes give 48 each. This is what lets a test publish P-384 coordinates under
    // a P-256 name.
    const std::size_t half = (len - 1) / 2;
    Object o{{"kty", "EC"},
             {"crv", crv},
             {"x", base64url_encode(std::string_view(reinterpret_cast<char*>(point) + 1, half))},
             {"y", base64url_encode(std::string_view(reinterpret_cast<char*>(point) + 1 + half, half))}};
    // An empty `use` leaves the member out, a case that usable_keys must still accept.
    if (!use.empty()) o.insert_or_assign("use", Value(use));
    if (kid) o.insert_or_assign("kid", Value(*kid));
    return Value(std::move(o));
  }

  // DER as OpenSSL gives it; `raw` turns it into the 64-byte form of a JWS.
  std::string sign_der(std::string_view input) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    std::size_t len = 0;
    // The first call, with a null buffer, only asks for the largest DER length. The second call
    // signs and sets len to the real length, hence the resize afterwards.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string der(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    der.resize(len);
    EVP_MD_CTX_free(md);
    return der;
  }
  // Turns DER's two variable-length integers into r and s, each left-padded to 32 bytes, so the
  // result is always 64 bytes. For example, an r with 31 significant bytes gets one leading zero.
  static std::string raw(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }

 private:
  EVP_PKEY* key_;
};

std::string b64(std::string_view s) { return base64url_encode(s); }

// With der set, the DER signature goes out unchanged; the table expects it to be rejected as
// matching no key.
std::string token(const IssuerKey& key, const Value& header, const Value& payload, bool der = false) {
  std::string input = b64(proto::to_json(header)) + "." + b64(proto::to_json(payload));
  std::string sig = key.sign_der(input);
  return input + "." + b64(der ? sig : IssuerKey::raw(sig));
}

// A fixed clock. claims() sets exp 600 s after it, so default tokens are valid at kNow.
constexpr std::uint64_t kNow = 1'800'000'000;

Object claims(Object extra = {}) {
  Object o{{"iss", "https://id.test"}, {"aud", "quellmark"}, {"sub", "acct-1"}, {"exp", kNow + 600}};
  // Entries in extra replace the defaults of the same name, so each case can break a single claim.
  for (auto& [k, v] : extra) o.insert_or_assign(k, std::move(v));
  return o;
}

Value header(std::optional<std::string> kid = "k1", std::string alg = "ES256") {
  Object o{{"alg", alg}, {"typ", "JWT"}};
  if (kid) o.insert_or_assign("kid", Value(*kid));
  return Value(std::move(o));
}

// A key set that the test changes between fetches; counts what it was asked.
struct FakeFetcher : JwksFetcher {
  // Returned as-is on every call; tests swap it to act out a rotation, an outage or an unusable
  // set.
  qm::base::Result<Value> next;
  int fetches = 0;
  qm::base::Result<Value> fetch() override {
    ++fetches;
    return next;
  }
};

Value key_set(std::vector<Value> keys) { return Value(Object{{"keys", Value(Value::Array(std::move(keys)))}}); }

struct Verifier {
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::vector<std::string> warnings;
  JwtVerifier v;
  // The default issuer has a trailing slash while claims() uses none, so every table case also
  // exercises the slash trimming.
  explicit Verifier(qm::base::Result<Value> jwks, std::string issuer = "https://id.test/")
      : v(fetcher, issuer, "quellmark", [this](std::string_view w) { warnings.emplace_back(w); }) {
    fetcher->next = std::move(jwks);
  }
};

TEST(JwtVerifier, EachTokenAsOneTable) {
  IssuerKey key;
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: passes; ends in "*": a prefix
    int fetches;
  };
  // A well-formed but meaningless signature, for cases that must fail before any signature check.
  const std::string sig = b64(std::string(64, 'x'));
  const Case cases[] = {
      {"two parts", "a.b", "not a JWT", 0},
      {"four parts", "a.b.c.d", "not a JWT", 0},
      {"header not base64url", "a*b.c.d", "bad header encoding", 0},
      {"header not an object", b64("[1]") + ".e30." + sig, "bad header: *", 0},
      {"header without alg", b64("{\"kid\":\"k1\"}") + ".e30." + sig, "bad header: *", 0},
      {"RS256", token(key, header("k1", "RS256"), Value(claims())),
       "the algorithm RS256 is not accepted (ES256 only)", 0},
      {"signature not base64url", b64(proto::to_json(header())) + ".e30.a+b", "bad signature encoding", 0},
      {"a DER signature", token(key, header(), Value(claims()), true),
       "the signature does not match any key of the identity service", 1},
      {"valid", token(key, header(), Value(claims())), "", 1},
      {"no kid: every key is tried", token(key, header(std::nullopt), Value(claims())), "", 1},
      {"payload not base64url", [&] {
         // Properly signed over the broken input, so a signature mismatch cannot be what rejects
         // it.
         std::string input = b64(proto::to_json(header())) + ".a*b";
         return input + "." + b64(IssuerKey::raw(key.sign_der(input)));
       }(), "bad payload encoding", 1},
      {"payload not JSON", [&] {
         std::string input = b64(proto::to_json(header())) + "." + b64("{nope");
         return input + "." + b64(IssuerKey::raw(key.sign_der(input)));
       }(), "bad payload: *", 1},
      {"issuer with a trailing slash", token(key, header(), Value(claims({{"iss", "https://id.test//"}}))), "", 1},
      {"another issuer", token(key, header(), Value(claims({{"iss", "https://id.evil\n"}}))),
       "issuer \"https://id.evil\\n\" is not \"https://id.test\"", 1},
      {"issuer not a text", token(key, header(), Value(claims({{"iss", 7}}))), "issuer \"\" is not \"https://id.test\"", 1},
      {"aud as an array", token(key, header(), Value(claims({{"aud", Value(Value::Array{1, "x", "quellmark"})}}))), "", 1},
      {"aud as a number", token(key, header(), Value(claims({{"aud", 5}}))), "the token is not for this audience", 1},
      {"aud missing", [&] {
         // Erases aud entirely, to show that a missing audience fails the same way as a number
         // does.
         Object c = claims();
         c.erase("aud");
         return token(key, header(), Value(c));
       }(), "the token is not for this audience", 1},
      {"exp 120 s ago", token(key, header(), Value(claims({{"exp", kNow - 120}}))), "", 1},
      {"exp 121 s ago", token(key, header(), Value(claims({{"exp", kNow - 121}}))), "the token has expired", 1},
      {"exp negative", token(key, header(), Value(claims({{"exp", -1}}))), "no exp", 1},
      {"exp a fraction", token(key, header(), Value(claims({{"exp", 1.5}}))), "no exp", 1},
      {"exp at the top of the range", token(key, header(), Value(claims({{"exp", UINT64_MAX}}))), "", 1},
      {"nbf in 120 s", token(key, header(), Value(claims({{"nbf", kNow + 120}}))), "", 1},
      {"nbf in 121 s", token(key, header(), Value(claims({{"nbf", kNow + 121}}))), "the token is not valid yet", 1},
      {"nbf of another type", token(key, header(), Value(claims({{"nbf", "soon"}}))), "", 1},
      {"sub empty", token(key, header(), Value(claims({{"sub", ""}}))), "no sub", 1},
      {"sub a number", token(key, header(), Value(claims({{"sub", 1}}))), "no sub", 1},
  };
  // Each case gets a fresh verifier, so the fetch count shows how far verification got. 0 means
  // the header, algorithm or signature encoding failed before the key set was loaded; payload and
  // claim errors all come after one fetch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verifier f(key_set({key.jwk("k1")}));
    auto r = f.v.verify(c.token, kNow);
    EXPECT_EQ(f.fetcher->fetches, c.fetches);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->subject, "acct-1");
    } else if (c.error.ends_with('*')) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Trailing slashes are trimmed on both sides: the configured issuer has none and the token's has
// one, and a configured "///" trims to empty. The email and exp claims are carried into the
// result.
TEST(JwtVerifier, ClaimsAndIssuerWithoutSlashAgainstATokenWithOne) {
  IssuerKey key;
  Verifier f(key_set({key.jwk("k1")}), "https://id.test");
  auto r = f.v.verify(token(key, header(), Value(claims({{"iss", "https://id.test/"}, {"email", "o@x.test"}}))), kNow);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->subject, "acct-1");
  EXPECT_EQ(r->email, "o@x.test");
  EXPECT_EQ(r->exp, kNow + 600);
  EXPECT_EQ(JwtVerifier(f.fetcher, "///", "a").issuer(), "");
}

// Retry timing, traced. The first verify fetches at kNow. The k2 attempt at kNow+100 is 100 s
// later, so it fetches. The k3 attempt at kNow+159 is only 59 s after that, so it is refused
// without a fetch. At kNow+160 the full 60 s have passed and it fetches again. An unknown kid
// writes no warning.
TEST(JwtVerifier, AnUnknownKidFetchesOnceAMinute) {
  IssuerKey old_key, new_key;
  Verifier f(key_set({old_key.jwk("k1")}));
  ASSERT_TRUE(f.v.verify(token(old_key, header("k1"), Value(claims())), kNow));
  // The service rotated: a token with the new kid fetches once and passes.
  f.fetcher->next = key_set({new_key.jwk("k2")});
  ASSERT_TRUE(f.v.verify(token(new_key, header("k2"), Value(claims())), kNow + 100));
  EXPECT_EQ(f.fetcher->fetches, 2);
  // Another unknown kid within 60 s of that attempt: no fetch, and no key.
  auto r = f.v.verify(token(new_key, header("k3"), Value(claims())), kNow + 159);
  EXPECT_EQ(r.error(), "the signature does not match any key of the identity service");
  EXPECT_EQ(f.fetcher->fetches, 2);
  (void)f.v.verify(token(new_key, header("k3"), Value(claims())), kNow + 160);
  EXPECT_EQ(f.fetcher->fetches, 3);
  EXPECT_TRUE(f.warnings.empty());
}

// A failed fetch counts as an attempt. At kNow+59 nothing is fetched and no second warning is
// written; at kNow+60 the retry gets the set and the token passes.
TEST(JwtVerifier, AnUnreachableKeySetWarnsOnceAMinute) {
  IssuerKey key;
  Verifier f(base::fail("https://id.test/jwks: connection refused"));
  const std::string t = token(key, header(), Value(claims()));
  EXPECT_EQ(f.v.verify(t, kNow).error(), "the signature does not match any key of the identity service");
  EXPECT_EQ(f.v.verify(t, kNow + 59).error(), "the signature does not match any key of the identity service");
  EXPECT_EQ(f.fetcher->fetches, 1);
  ASSERT_EQ(f.warnings, std::vector<std::string>{
                            "jwt: cannot fetch the JWKS (https://id.test/jwks: connection refused); keeping the old keys"});
  // A minute on it tries again, and a set that came back is used.
  f.fetcher->next = key_set({key.jwk("k1")});
  EXPECT_TRUE(f.v.verify(t, kNow + 60).has_value());
  EXPECT_EQ(f.fetcher->fetches, 2);
}

TEST(JwtVerifier, ASetWithoutUsableKeysKeepsTheOldOnes) {
  IssuerKey key, p384("P-384");
  Verifier f(key_set({key.jwk("k1")}));
  const std::string t = token(key, header(), Value(claims({{"exp", kNow + 86400}})));
  ASSERT_TRUE(f.v.verify(t, kNow));
  const std::pair<std::string, Value> unusable[] = {
      {"use enc", key_set({key.jwk("k1", "enc")})},
      {"curve P-384", key_set({p384.jwk("k1", "sig", "P-384")})},
      {"P-384 coordinates named P-256", key_set({p384.jwk("k1")})},
      {"no keys array", Value(Object{{"keys", "none"}})},
  };
  // Each step moves 3601 s on, past the 3600 s maximum age, so the set is refetched even though
  // the token's kid is cached.
  std::uint64_t now = kNow;
  for (const auto& [name, jwks] : unusable) {
    SCOPED_TRACE(name);
    f.fetcher->next = jwks;
    f.warnings.clear();
    now += 3601;  // stale: fetched again
    auto r = f.v.verify(t, now);
    // The old key stays in use. The token's exp is a day out so that it outlives the four steps (4
    // × 3601 = 14404 s), and each unusable set warns exactly once.
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(f.warnings, std::vector<std::string>{"jwt: the JWKS held no usable ES256 key; keeping the old keys"});
  }
  // A key with the use absent, or of another type, is taken; "alg" is not looked at.
  Value loose = key.jwk("k9", "");
  loose.as_object().insert_or_assign("alg", Value("RS256"));
  // Of the three entries, the loose key and the kid-less key count and the bare number is skipped,
  // giving 2.
  EXPECT_EQ(usable_keys(key_set({loose, Value(5), key.jwk(std::nullopt)})).size(), 2u);
}

// Four threads hit an empty cache while the fetch sleeps 200 ms. The key mutex is held over the
// fetch, so the others wait and then find the keys: one fetch, four passes.
TEST(JwtVerifier, ConcurrentVerificationsWaitForOneFetch) {
  struct SlowFetcher : JwksFetcher {
    Value jwks;
    std::atomic<int> fetches{0};
    qm::base::Result<Value> fetch() override {
      ++fetches;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return jwks;
    }
  };
  IssuerKey key;
  auto fetcher = std::make_shared<SlowFetcher>();
  fetcher->jwks = key_set({key.jwk("k1")});
  JwtVerifier v(fetcher, "https://id.test", "quellmark", [](std::string_view) {});
  const std::string t = token(key, header(), Value(claims()));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { passed += v.verify(t, kNow).has_value(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed, 4);
  EXPECT_EQ(fetcher->fetches, 1);
}

TEST(JwtVerifier, ATokenWithoutKidIsTriedAgainstEveryKey) {
  IssuerKey a, b;
  // Key b has no kid, so the kid-less token can only reach it by being tried against every key.
  Verifier f(key_set({a.jwk("ka"), b.jwk(std::nullopt)}));
  EXPECT_TRUE(f.v.verify(token(b, header(std::nullopt), Value(claims())), kNow).has_value());
  // With a kid, only the key of that kid counts (a key without kid never matches one).
  EXPECT_FALSE(f.v.verify(token(b, header("ka"), Value(claims())), kNow).has_value());
}

}  // namespace
}  // namespace qm::hub

namespace qm::hub {
namespace {

TEST(HttpJwksFetcher, OnlyA200WithJsonIsAKeySet) {
  // The server answers the three requests in order: a 200 with JSON, a 500, then a 200 whose body
  // is not JSON.
  testing::ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"keys\":[]}"},
                                  {"HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}"},
                                  {"HTTP/1.1 200 OK\r\n\r\n<html>"}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/jwks";
  HttpJwksFetcher fetcher(url);
  auto ok = fetcher.fetch();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->find("keys"));
  // A status other than 200 is an error naming the URL and the code, whatever the body holds.
  EXPECT_EQ(fetcher.fetch().error(), url + " answered 500");
  EXPECT_TRUE(fetcher.fetch().error().starts_with("not JSON (")) << fetcher.fetch().error();
  // Only the path of the URL goes in the request line.
  EXPECT_TRUE(server.requests()[0].starts_with("GET /jwks HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace qm::hub

namespace qm::hub {
namespace {

// The fake identity service in Node, its key set over https with the test CA.
TEST(JwtVerifierOverHttps, RotationOutagesAndUnusableSetsAgainstTheFakeIssuer) {
  const auto& pki = testing::TestPki::get();
  // Starts the Node fake issuer with the test CA's server certificate; ask() sends it a command
  // and returns its answer line.
  testing::PortServer issuer({QM_NODE, QM_FAKE_ISSUER, "quellmark", pki.server_cert, pki.server_key}, "/", "PORT");
  const std::string base = "https://127.0.0.1:" + std::to_string(issuer.port());
  const std::string jwks = base + "/jwks";
  auto token = [&] {
    auto line = issuer.ask("token");
    EXPECT_TRUE(line && line->starts_with("TOKEN ")) << line.value_or("nothing");
    return line ? line->substr(6) : std::string();
  };
  std::vector<std::string> warnings;
  JwtVerifier v(std::make_shared<HttpJwksFetcher>(jwks), base + "/", "quellmark",
                [&](std::string_view w) { warnings.emplace_back(w); });
  // Tokens from the fake issuer are checked at the real time; later steps add offsets to this
  // value to drive the cache.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));

  ASSERT_EQ(issuer.ask("account acct-7"), "OK");
  const std::string first = token();
  auto claims = v.verify(first, now);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->subject, "acct-7");
  EXPECT_EQ(claims->email, "acct-7@example.test");

  // A new key: its kid is not cached, so the set is fetched again once a minute has passed.
  ASSERT_EQ(issuer.ask("rotate"), "OK");
  const std::string second = token();
  // The last attempt was the first fetch, at now. So at now+59 the new kid is refused without a
  // fetch, and at now+60 the set is fetched with the new key.
  EXPECT_FALSE(v.verify(second, now + 59).has_value());
  EXPECT_TRUE(v.verify(second, now + 60).has_value());

  // The service fails: the old keys stay in use and the failure is told once.
  ASSERT_EQ(issuer.ask("mode 500"), "OK");
  ASSERT_EQ(issuer.ask("rotate"), "OK");
  const std::string third = token();
  // now+120 is 60 s after the last attempt, so this fetches, gets the 500 and warns. The call at
  // now+121 does not fetch, and the second key still verifies.
  EXPECT_EQ(v.verify(third, now + 120).error(), "the signature does not match any key of the identity service");
  EXPECT_TRUE(v.verify(second, now + 121).has_value());
  ASSERT_EQ(warnings, std::vector<std::string>{"jwt: cannot fetch the JWKS (" + jwks +
                                               " answered 500); keeping the old keys"});

  // Sets without a usable key: wrong curve, then keys for encryption only.
  std::uint64_t later = now + 120;
  for (std::string mode : {"p384", "enc"}) {
    SCOPED_TRACE(mode);
    warnings.clear();
    later += 60;
    ASSERT_EQ(issuer.ask("mode " + mode), "OK");
    EXPECT_FALSE(v.verify(third, later).has_value());
    EXPECT_TRUE(v.verify(second, later).has_value());
    EXPECT_EQ(warnings, std::vector<std::string>{"jwt: the JWKS held no usable ES256 key; keeping the old keys"});
  }
  ASSERT_EQ(issuer.ask("mode ok"), "OK");
  // A minute later the set is good again, and the third key is fetched and accepted.
  EXPECT_TRUE(v.verify(third, later + 60).has_value());

  // The start-up's own verifier reaches the same service.
  auto built = setup_jwt_verifier(base + "//", jwks, "quellmark");
  // Both trailing slashes are trimmed from the issuer given to setup_jwt_verifier.
  EXPECT_EQ(built->issuer(), base);
  // This verifier starts with an empty cache and fetches the current set on first use.
  EXPECT_TRUE(built->verify(third, now).has_value());
}

}  // namespace
}  // namespace qm::hub
