// The byte encodings: RFC 4648's test vectors in both alphabets, and what the strict readers refuse.

#include <gtest/gtest.h>

#include <set>

#include "qm-base/encoding.hpp"

namespace qm::base {
namespace {

// Each vector is checked in both directions; the url form expected is the standard one with its
// '=' padding removed.
TEST(Encoding, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), plain);
    std::string url = coded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64url_encode(plain), url);
    EXPECT_EQ(base64url_decode(url), plain);
  }
  // The two alphabets differ in their last two characters.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base32_lower("foobar"), "mzxw6ytboi");
}

TEST(Encoding, StrictReadersRefuse) {
  // Refused: missing or excess padding, nonzero leftover bits ("Zh=="), url-alphabet characters,
  // padding followed by more data, and leading whitespace.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v-_8=", "Zg==Zg==", " Zg=="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  // The url reader refuses the standard alphabet, nonzero leftover bits and inner spaces.
  for (const char* bad : {"Zh", "Z", "Zm9v+/8", "Zm 9v"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  // Yet it skips surrounding whitespace and trailing padding.
  EXPECT_EQ(base64url_decode(" Zm9v== \n"), "foo");
}

TEST(Encoding, RandomBytesDiffer) {
  std::set<std::string> seen;
  // Eight 16-byte draws are all expected to differ.
  for (int i = 0; i < 8; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1000).size(), 1000u);
}

}  // namespace
}  // namespace qm::base
