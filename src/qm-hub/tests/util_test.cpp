/*
 * Tests the hub's small helpers: base32, hex, base64url and SHA-256 encodings, random bytes,
 * tokens, codes and ids, the clocks, character-counted truncation, the text sanitisers,
 * named-entry lookup and reading an EC point from a JWK. Most cases are fixed inputs with exact
 * expected outputs, plus a few round trips and concurrency checks.
 */
#include "qm-hub/util/clock.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-hub/util/jwk.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::hub {
namespace {

TEST(Util, Encodings) {
  EXPECT_EQ(base32_lower(std::string(5, '\0')), "aaaaaaaa");
  // One byte is 8 bits, so it takes two characters. 11111 gives '7', the last letter of a-z2-7,
  // and 111 padded to 11100 (28) gives '4'. No '=' padding is added.
  EXPECT_EQ(base32_lower("\xff"), "74");
  // 10 bytes are 80 bits, which is exactly 16 five-bit characters.
  EXPECT_EQ(base32_lower(std::string(10, '\xff')).size(), 16u);
  EXPECT_EQ(base32_lower("foobar"), "mzxw6ytboi");
  EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The 16 bits split as 111110 (62, '-'), 111111 (63, '_') and 1111 padded to 111100 (60, '8').
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

// The digest's context is kept per thread: each hash starts afresh, on every thread.
TEST(Util, Sha256OnSeveralThreadsAtOnce) {
  const std::string long_text(1000000, 'a');
  const std::string long_digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads each hash 20 times; any mismatch bumps the shared atomic count, which must stay
  // zero.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (sha256_hex("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") ++wrong;
        if (sha256_hex(long_text) != long_digest) ++wrong;
        if (sha256_bytes("").size() != 32u) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Util, Base64UrlDecode) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Leading and trailing whitespace, Unicode spaces included, and trailing '=' are accepted. The
  // standard alphabet's '+' and '/', inner spaces and inner padding are refused.
  const std::vector<Case> cases = {
      {"AQID", std::string("\x01\x02\x03")},
      {"  AQID==  ", std::string("\x01\x02\x03")},
      {"\u3000AQID\u2028", std::string("\x01\x02\x03")},
      {"-_8", std::string("\xfb\xff")},
      {"", std::string()},
      {"AQ+D", std::nullopt},
      {"AQ/D", std::nullopt},
      {"AQ D", std::nullopt},
      {"A", std::nullopt},    // one character cannot hold a byte
      {"AR", std::nullopt},   // spare low bits set
      {"AQ", std::string("\x01")},
      {"AQ=D", std::nullopt},  // padding inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64url_decode(c.in), c.out);
  }
  // Round trips cover every length from 0 to 39, so each remainder of length mod 3 appears.
  for (int n = 0; n < 40; ++n) {
    std::string bytes = random_bytes(static_cast<size_t>(n));
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

TEST(Util, RandomValues) {
  EXPECT_EQ(random_bytes(0), "");
  // 32 bytes are 256 bits, which need ceil(256/6) = 43 unpadded base64url characters.
  EXPECT_EQ(random_token(32).size(), 43u);
  EXPECT_EQ(random_code(0), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = random_code(8);
    ASSERT_EQ(code.size(), 8u);
    for (char ch : code) {
      ASSERT_EQ(std::string("01ILO").find(ch), std::string::npos) << code;
      ASSERT_NE(std::string("23456789ABCDEFGHJKMNPQRSTUVWXYZ").find(ch), std::string::npos) << code;
      seen.insert(ch);
    }
  }
  // 200 codes of 8 characters each make 1600 draws, enough that all 31 allowed characters show up.
  EXPECT_EQ(seen.size(), 31u);  // 1600 draws reach every character
  // An id is the prefix, '_' and 8 characters from the lowercase base32 alphabet.
  std::string id = new_id("a");
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 2), "a_");
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 2), std::string::npos);
  EXPECT_NE(new_id("a"), new_id("a"));
}

TEST(Util, Time) {
  uint64_t ms = now_ms(), s = now_secs();
  // The difference is taken in whichever order keeps it non-negative, since both values are
  // unsigned.
  EXPECT_LE(ms / 1000 > s ? ms / 1000 - s : s - ms / 1000, 1u);
  EXPECT_GT(s, 1700000000u);
}

TEST(Util, CuttingCountsCharacters) {
  // The limit counts the ellipsis too: 4 allows "abc" plus "…".
  EXPECT_EQ(truncate_text("abcdef", 4), "abc\u2026");
  EXPECT_EQ(truncate_text("abcd", 4), "abcd");
  EXPECT_EQ(truncate_text(std::string(300, 'x'), 300), std::string(300, 'x'));
  EXPECT_EQ(truncate_text("\u20ac\u20ac\u20ac\u20ac", 3), "\u20ac\u20ac\u2026");
  // A limit of zero still leaves the ellipsis when there is text, and nothing when there is none.
  EXPECT_EQ(truncate_text("ab", 0), "\u2026");
  EXPECT_EQ(truncate_text("", 0), "");
  // An ill-formed sequence counts as the one character it reads as.
  EXPECT_EQ(truncate_text("\xe2\x82" "ab", 2), "\xe2\x82" "\u2026");
  EXPECT_EQ(truncate_text("\xe2\x82" "ab", 3), "\xe2\x82" "ab");
}

TEST(Util, Sanitisers) {
  // Tab, U+0085, newline and DEL are removed, while the U+202E override is kept; only
  // strip_hidden_chars removes that.
  EXPECT_EQ(strip_control_chars("a\tb\u0085c\u00e9\u20ac\n\x7f"), "abc\u00e9\u20ac");
  EXPECT_EQ(strip_control_chars("a\u202eb"), "a\u202eb");
  // "Owner's phone" spelled backwards behind an override, and a name padded with zero-width and
  // bidirectional marks: what is stored shows exactly what it is.
  EXPECT_EQ(strip_hidden_chars("x\u202Eenohp s'renwO"), "xenohp s'renwO");
  // Tab and \x01 are removed along with the invisible marks, while the space, 'é' and the stray
  // byte \xff are kept.
  EXPECT_EQ(strip_hidden_chars("\u200BOw\u200Dner\u2066\u200F\uFEFF\u2069\u061C\t\x01 \u00e9\xff"), "Owner \u00e9\xff");
  EXPECT_EQ(sanitize_name_files("my report (1).pdf"), "my report 1.pdf");
  EXPECT_EQ(sanitize_name_chat("my report (1).pdf"), "myreport1.pdf");
  EXPECT_EQ(sanitize_untrusted_attr("bob@host:22/x<y"), "bob@host:22xy");
  EXPECT_EQ(sanitize_name_telegram("../etc/passwd"), "..etcpasswd");
  // Letters and digits of other scripts stay; the number categories Nl and No count as digits.
  EXPECT_EQ(sanitize_name_chat("\u00e9t\u00e9_\u0661\u2163\u00bd!"), "\u00e9t\u00e9_\u0661\u2163\u00bd");
  EXPECT_EQ(sanitize_name_telegram(std::string(100, 'x') + "y"), std::string(80, 'x'));
  // The 30 slashes are dropped before the 60-character cut is applied to the 70 'z's.
  EXPECT_EQ(sanitize_untrusted_attr(std::string(30, '/') + std::string(70, 'z')), std::string(60, 'z'));
  EXPECT_EQ(sanitize_name_files(std::string(500, 'q')).size(), 500u);
}

TEST(Util, FindNamedEntry) {
  std::vector<NamedEntry> list = {{"PATH", "/bin"}, {"EMPTY", ""}, {"PATH", "/usr/bin"}, {"EMPTY", "x"}};
  EXPECT_EQ(find_named_entry(list, "PATH"), (NamedEntry{"PATH", "/bin"}));
  // The first "EMPTY" entry decides the result, and its empty value counts as no match even though
  // a later entry holds "x".
  EXPECT_EQ(find_named_entry(list, "EMPTY"), std::nullopt);
  EXPECT_EQ(find_named_entry(list, "path"), std::nullopt);
}

TEST(Util, ParseJwkPoint) {
  using qm::proto::Object;
  std::string x(32, '\x11'), y(32, '\x22');
  Object jwk{{"kty", "EC"}, {"crv", "P-256"}, {"x", base64url_encode(x)}, {"y", base64url_encode(y)}, {"kid", "k1"}};
  auto p = parse_jwk_point(jwk);
  ASSERT_TRUE(p.has_value());
  // The point is 0x04 followed by x and y, 1 + 32 + 32 = 65 bytes.
  EXPECT_EQ(p->point, "\x04" + x + y);
  EXPECT_EQ(p->point.size(), 65u);
  EXPECT_EQ(p->kid, "k1");

  // A kid that is not a string is dropped, but the point still parses.
  jwk.insert_or_assign("kid", 7);
  EXPECT_EQ(parse_jwk_point(jwk)->kid, std::nullopt);
  jwk.erase("kid");
  EXPECT_EQ(parse_jwk_point(jwk)->kid, std::nullopt);

  for (auto [key, value] : std::vector<std::pair<std::string, qm::proto::Value>>{
           {"x", base64url_encode(std::string(31, 'a'))},
           {"y", base64url_encode(std::string(33, 'a'))},
           {"x", 5},
           {"y", "not base64!"}}) {
    // Each bad case starts from jwk as it stands after the kid was erased, so only the named field
    // differs.
    Object bad = jwk;
    bad.insert_or_assign(key, value);
    EXPECT_EQ(parse_jwk_point(bad), std::nullopt) << key;
  }
  Object no_y = jwk;
  no_y.erase("y");
  EXPECT_EQ(parse_jwk_point(no_y), std::nullopt);
}

}  // namespace
}  // namespace qm::hub
