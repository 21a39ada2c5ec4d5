// The stored grant file and its expiry.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "qm-proto/stored_grant.hpp"

namespace qm::proto {
namespace {

// A successful read returns "<read>", so an input that should be refused shows up as a mismatched
// message.
std::string grant_error(std::string_view bytes) {
  auto r = stored_grant_from_slice(bytes);
  return r ? std::string("<read>") : r.error();
}

// Both forms read alike. In the object form keys come in any order, an unknown key with nested
// content is skipped, null and missing expires_at agree, and a trailing newline passes. The array
// form lists the six fields in declaration order.
TEST(StoredGrant, ReadsBothForms) {
  // Field order: token, id, api, toolsets, expires_at, created_at.
  const StoredGrant plain{"tok", "g1", "https://api.example", {}, std::nullopt, 0};
  struct Case {
    std::string bytes;
    StoredGrant grant;
  };
  const Case cases[] = {
      {R"({"token":"tok","id":"g1","api":"https://api.example","toolsets":[],"created_at":0})", plain},
      {R"({"token":"tok","id":"g1","api":"https://api.example","toolsets":[],"expires_at":null,"created_at":0})", plain},
      {R"({"scope":{"any":[1,"x"]},"created_at":0,"toolsets":[],"api":"https://api.example","id":"g1","token":"tok"})", plain},
      {R"(["tok","g1","https://api.example",[],null,0])", plain},
      {"{\"token\":\"tok\",\"id\":\"g1\",\"api\":\"https://api.example\",\"toolsets\":[],\"created_at\":0}\n", plain},
      {R"({"token":"t","id":"i","api":"a","toolsets":["mail","files"],"expires_at":-9223372036854775808,"created_at":9223372036854775807})",
       StoredGrant{"t", "i", "a", {"mail", "files"}, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
  };
  for (const auto& c : cases) {
    auto g = stored_grant_from_slice(c.bytes);
    // Stops at the first failure and prints the input with its error text.
    ASSERT_TRUE(g) << c.bytes << ": " << g.error();
    EXPECT_EQ(*g, c.grant) << c.bytes;
  }
}

// Each refusal carries its line and column. Floats are refused even when integral (1e3 is reported
// as 1000.0). Duplicate keys and trailing content are refused, and invalid UTF-8 is refused even
// inside a skipped value.
TEST(StoredGrant, Refusals) {
  const std::string head = R"({"token":"t","id":"i","api":"a","toolsets":[],)";
  // Trailing spaces are accepted; the missing-field position is the closing brace, column 54, not
  // the end of input.
  const std::string no_api = R"({"token":"tok","id":"g1","toolsets":[],"created_at":0}   )";
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {head + R"("expires_at":1.5,"created_at":0})", "invalid type: floating point `1.5`, expected i64 at line 1 column 62"},
      {head + R"("expires_at":1e3,"created_at":0})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 62"},
      {head + R"("expires_at":9223372036854775808,"created_at":0})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 78"},
      {head + R"("expires_at":null})", "missing field `created_at` at line 1 column 64"},
      {R"({"token":"t","id":"i","api":"a"})", "missing field `toolsets` at line 1 column 32"},
      {no_api, "missing field `api` at line 1 column 54"},
      {R"({"token":"t","token":"u"})", "duplicate field `token` at line 1 column 20"},
      {head + R"("toolsets":[],"created_at":0})", "duplicate field `toolsets` at line 1 column 56"},
      {R"({"toolsets":"mail"})", "invalid type: string \"mail\", expected a sequence at line 1 column 18"},
      {R"({"toolsets":[1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"(["tok","g1","https://api.example",[],0])",
       "invalid length 5, expected struct StoredGrant with 6 elements at line 1 column 39"},
      {"\"tok\"", "invalid type: string \"tok\", expected struct StoredGrant at line 1 column 5"},
      {"{\"token\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"skipped\":\"\xFF\"}", "invalid unicode code point at line 1 column 14"},
      {R"({"token":"t","id":"i","api":"a","toolsets":[],"created_at":0}{"token":"t"})",
       "trailing characters at line 1 column 62"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_error(c.bytes), c.error) << c.bytes;
}

// A grant is expired once now reaches expires_at: at 999 it is valid, and from 1000 on it is
// expired.
TEST(StoredGrant, ExpiresFromTheSecondOfExpiresAtOn) {
  StoredGrant g{"t", "i", "a", {}, std::int64_t{1000}, 0};
  struct Case {
    std::int64_t now;
    bool expired;
  };
  const Case cases[] = {{999, false}, {1000, true}, {1001, true}, {-1, false}, {std::numeric_limits<std::int64_t>::max(), true}};
  for (const auto& c : cases) EXPECT_EQ(g.is_expired(c.now), c.expired) << c.now;
  g.expires_at = -5;  // compared as a signed number
  EXPECT_FALSE(g.is_expired(-6));
  EXPECT_TRUE(g.is_expired(0));
  // Without expires_at, a grant never expires, even at the largest time.
  g.expires_at.reset();  // no expiry
  EXPECT_FALSE(g.is_expired(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace qm::proto
