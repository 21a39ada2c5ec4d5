// Pairing records, the account token's header, the signed connect and approve texts, and their
// signatures checked against an independent signer: Node's WebCrypto, signing as a browser does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "qm-proto/pairing.hpp"
#include "test_support.hpp"

namespace qm::proto {
namespace {

// Each record must come out with its keys in one fixed order, and the text writer and the Value
// writer must produce identical bytes, so the second EXPECT_EQ compares to_json of the Value form
// against the directly written text.
TEST(Pairing, OfferAndResultKeysInOrder) {
  // Fields are positional: version, box id, box key, code, expiry, then the URLs, which keep their
  // given order in the output array.
  PairOffer offer{1, "b1", "BKEY", "AB12CD", 1700000123, {"https://box.tail.ts.net", "http://127.0.0.1:7420"}};
  std::string out;
  // write_pair_offer appends its text to the given string, so out starts empty here to make the
  // comparison exact.
  write_pair_offer(offer, out);
  EXPECT_EQ(out, R"({"v":1,"boxId":"b1","boxKey":"BKEY","code":"AB12CD","exp":1700000123,)"
                 R"("urls":["https://box.tail.ts.net","http://127.0.0.1:7420"]})");
  EXPECT_EQ(to_json(pair_offer_to_value(offer)), out);

  PairResult result{"d_1", "b1", "BKEY", {"chat"}};
  // Unlike write_pair_offer, write_pair_result returns a Value, which to_json then turns into
  // text.
  EXPECT_EQ(to_json(write_pair_result(result)), R"({"device":"d_1","boxId":"b1","boxKey":"BKEY","scope":["chat"]})");
  // pair_result_to_value takes the record by rvalue and must still give the same keys in the same
  // order as write_pair_result.
  EXPECT_EQ(to_json(pair_result_to_value(std::move(result))),
            R"({"device":"d_1","boxId":"b1","boxKey":"BKEY","scope":["chat"]})");
}

TEST(Pairing, RequestBody) {
  // A body with only code and publicKey reads: name falls back to the empty string, while kind and
  // account are optionals left empty.
  auto minimal = pair_request_from_str(R"({"code":"c","publicKey":"k"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->code, "c");
  EXPECT_EQ(minimal->name, "");
  EXPECT_FALSE(minimal->kind);
  EXPECT_EQ(minimal->public_key, "k");
  EXPECT_FALSE(minimal->account);

  // Each case pairs an input with "<read>" for success or the exact error text, position included.
  // An explicit null is taken for the optional kind and account but refused for name, which is a
  // plain string. An unknown key such as client is skipped. Trailing white space is allowed, but
  // any other trailing byte is not. The array form is positional and a short array is refused. A
  // repeated key, a missing code or publicKey, a raw 0xff byte inside a string and empty input are
  // all refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":"c","publicKey":"k","kind":null,"account":null})", "<read>"},
      {R"({"code":"c","publicKey":"k","client":{"x":1}})", "<read>"},
      {"{\"code\":\"c\",\"publicKey\":\"k\"}\n  \r\t", "<read>"},
      {R"(["c","n","web","k"])", "<read>"},
      {R"({"code":"c","publicKey":"k"}x)", "trailing characters at line 1 column 29"},
      {R"({"code":"c","publicKey":"k","name":null})", "invalid type: unit value, expected a string at line 1 column 39"},
      {R"({"code":"c","code":"d","publicKey":"k"})", "duplicate field `code` at line 1 column 18"},
      {R"({"name":"n","publicKey":"k"})", "missing field `code` at line 1 column 28"},
      {R"({"code":"c"})", "missing field `publicKey` at line 1 column 12"},
      {R"(["c"])", "invalid length 3, expected struct PairRequest with 5 elements at line 1 column 5"},
      {R"(["c","n",null])", "invalid length 3, expected struct PairRequest with 5 elements at line 1 column 14"},
      {"{\"code\":\"\xff\",\"publicKey\":\"k\"}", "invalid unicode code point at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, error] : cases) {
    auto r = pair_request_from_str(text);
    // Folding success into the "<read>" marker lets one EXPECT_EQ cover both outcomes, and the
    // input is streamed as context when a case fails.
    EXPECT_EQ(r ? std::string("<read>") : r.error(), error) << text;
  }
}

TEST(Pairing, TokenHeader) {
  // The header reader keeps alg and an optional kid; typ is accepted but nothing about it is
  // checked here.
  auto h = jwt_header_from_bytes(R"({"alg":"ES256","typ":"JWT","kid":"k1"})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->alg, "ES256");
  EXPECT_EQ(h->kid, "k1");
  // Key order does not matter, and a missing kid leaves the optional empty rather than failing.
  auto no_kid = jwt_header_from_bytes(R"({"typ":"JWT","alg":"ES256"})");
  ASSERT_TRUE(no_kid);
  EXPECT_FALSE(no_kid->kid);
  // A one-element array reads positionally as a header with only alg, and kid stays empty.
  auto array = jwt_header_from_bytes(R"(["ES256"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_FALSE(array->kid);

  // Refusals: missing alg, an empty array (two elements expected), alg given twice, a null alg,
  // and a bare number in place of an object.
  EXPECT_EQ(jwt_header_from_bytes(R"({"typ":"JWT"})").error(), "missing field `alg` at line 1 column 13");
  EXPECT_EQ(jwt_header_from_bytes("[]").error(), "invalid length 0, expected struct Header with 2 elements at line 1 column 2");
  EXPECT_EQ(jwt_header_from_bytes(R"({"alg":"a","alg":"b"})").error(), "duplicate field `alg` at line 1 column 16");
  EXPECT_EQ(jwt_header_from_bytes(R"({"alg":null})").error(), "invalid type: unit value, expected a string at line 1 column 11");
  EXPECT_EQ(jwt_header_from_bytes("5").error(), "invalid type: integer `5`, expected struct Header at line 1 column 1");
}

TEST(SigningTexts, ExactLinesWithoutFinalLineFeed) {
  // The first line names the protocol and purpose, then each value follows on its own line, joined
  // by "\n" with no line feed after the last.
  EXPECT_EQ(connect_signing_text("B", "N", "D")->text(), "qm-hub/1 connect\nB\nN\nD");
  // The bool becomes the final word: true gives "allow", false gives "deny".
  EXPECT_EQ(approval_signing_text("B", "a_1", "H", true)->text(), "qm-hub/1 approve\nB\na_1\nH\nallow");
  EXPECT_EQ(approval_signing_text("B", "a_1", "H", false)->text(), "qm-hub/1 approve\nB\na_1\nH\ndeny");
  // Values go in exactly as given: no trimming, no change of case, non-ASCII kept.
  EXPECT_EQ(connect_signing_text(" Bé ", "", "d\u2028")->text(), "qm-hub/1 connect\n Bé \n\nd\u2028");

  // The overload taking a stored ApprovalInfo draws the approval id and hash from the record; the
  // other fields stay default and play no part in the text.
  ApprovalInfo stored;
  stored.id = "a_2";
  stored.hash = "H2";
  EXPECT_EQ(approval_signing_text("B", stored, false)->text(), "qm-hub/1 approve\nB\na_2\nH2\ndeny");
}

TEST(SigningTexts, ControlCharactersInValuesAreRefused) {
  // Each entry holds a control character: LF, CR, TAB, NUL (the explicit length keeps the embedded
  // zero), 0x1f as the last C0 code, DEL, and U+0085 written as its UTF-8 bytes C2 85. Every one
  // must be refused in each of the five value positions.
  const std::string_view bad[] = {"a\nb", "a\r", "\t", std::string_view("a\0b", 3), "\x1f", "\x7f", "a\xc2\x85"};
  for (std::string_view v : bad) {
    // The error text names the field that held the character, so each position is checked
    // separately.
    EXPECT_EQ(connect_signing_text(v, "N", "D").error(), "the box id holds a control character");
    EXPECT_EQ(connect_signing_text("B", v, "D").error(), "the nonce holds a control character");
    EXPECT_EQ(connect_signing_text("B", "N", v).error(), "the device id holds a control character");
    EXPECT_EQ(approval_signing_text("B", v, "H", true).error(), "the approval id holds a control character");
    EXPECT_EQ(approval_signing_text("B", "a", v, false).error(), "the approval hash holds a control character");
  }
  // Without the refusal these two would be the same text, so one signature would answer both.
  EXPECT_FALSE(approval_signing_text("B", "a_1\nH", "allow", false));
}

// ---- signatures from an independent signer ----

std::string find_on_path(const std::string& name) {
  // An unset PATH is treated as an empty string: the loop then visits one empty segment, skips it,
  // and returns nothing.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  // Using <= means the segment after the last colon is visited as well; with no colon at all, that
  // segment is the whole string.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // The end > start test skips empty segments, such as a leading colon or "::", instead of
    // looking in the current directory. access with X_OK only asks whether the path may be
    // executed.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // The empty string means not found, and the caller tests for it.
  return {};
}

// Decodes unpadded base64url. Any other character, including '=' padding, makes the whole result
// empty, which later reads as a wrongly sized key or signature.
std::string base64url_decode(std::string_view in) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : c == '_' ? 63 : -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    int d = digit(c);
    if (d < 0) return {};
    // bits collects six bits per character and count holds how many are still unread. Unsigned
    // wraparound only drops high bits, which are never read again.
    bits = (bits << 6) | static_cast<unsigned>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Once eight or more bits are pending, the top eight leave as a byte. For "QQ", each Q is
      // 16: bits becomes 16<<6|16 = 1040 with count 12, then count drops to 4 and (1040>>4)&0xFF =
      // 65, 'A'. The last 4 bits are dropped at the end.
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// On any failure, sign_with_node returns this with every field empty, so the size ASSERTs in the
// tests stop there.
struct NodeSigned {
  std::string public_key;               // raw 65-byte point
  std::vector<std::string> signatures;  // raw 64-byte r||s, one per text
  std::vector<std::string> encoded;     // the same in base64url, as a client sends them
};

// Runs the WebCrypto signer over the texts, with a deadline.
NodeSigned sign_with_node(const std::vector<std::string>& texts) {
  // A missing node is reported as a test failure, not a skip.
  std::string node = find_on_path("node");
  if (node.empty()) {
    ADD_FAILURE() << "node is needed for the cross-implementation signature tests and is not on PATH";
    return {};
  }
  std::string script = qm::testing::source_dir() + "/src/qm-proto/tests/webcrypto_sign.mjs";
  qm::testing::TempDir dir;
  std::string out = dir / "signed.json";
  // Each text becomes its own argument after the output path and is passed without a shell, so the
  // newlines inside the signing texts reach the script intact.
  std::vector<std::string> argv{node, script, out};
  argv.insert(argv.end(), texts.begin(), texts.end());
  qm::base::RunSpec job;
  job.spawn.argv = argv;
  // The child writes to the test's own stdout and stderr, so its messages show in the test log.
  job.spawn.out = qm::base::StdStream::inherit;
  job.spawn.err = qm::base::StdStream::inherit;
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(30));
  auto run = qm::base::run(job);
  // Three failures are kept apart: the run could not be made at all, the 30 s deadline passed, or
  // the child exited non-zero or was killed by a signal.
  if (!run) {
    ADD_FAILURE() << run.error();
    return {};
  }
  if (run->timed_out) {
    ADD_FAILURE() << "node did not finish signing within 30 s";
    return {};
  }
  if (!run->status.success()) {
    ADD_FAILURE() << "node failed to sign (exit " << run->status.code << ", signal " << run->status.signal << ")";
    return {};
  }
  // The signer writes its JSON to the file rather than to stdout, and the file must hold both
  // publicKey and signatures.
  auto v = json_value_from_str(qm::testing::read_file(out));
  if (!v || !v->find("publicKey") || !v->find("signatures")) {
    ADD_FAILURE() << "unreadable signer output";
    return {};
  }
  NodeSigned s;
  s.public_key = base64url_decode(v->find("publicKey")->as_string());
  // Signatures come back in the order of the texts. The base64url form is kept for frames, and the
  // decoded raw form for verify_signature.
  for (const Value& sig : v->find("signatures")->as_array()) {
    s.encoded.push_back(sig.as_string());
    s.signatures.push_back(base64url_decode(sig.as_string()));
  }
  return s;
}

TEST(Signatures, WebCryptoSignaturesVerifyOnlyForTheirOwnText) {
  // The box id holds a non-ASCII é, so its UTF-8 bytes are what both sides sign.
  const std::string box = "box-é1", nonce = "n0nce_Zx", device = "d_abc", approval = "a_q2", hash = "9f86d081";
  auto connect = connect_signing_text(box, nonce, device).value();
  auto allow = approval_signing_text(box, approval, hash, true).value();
  auto deny = approval_signing_text(box, approval, hash, false).value();
  NodeSigned s = sign_with_node({connect.text(), allow.text(), deny.text()});
  // These ASSERTs guard the indexing below. 65 bytes is an uncompressed point (a leading 0x04
  // byte, then x and y of 32 bytes each), and 64 bytes is r and s of 32 bytes each.
  ASSERT_EQ(s.signatures.size(), 3u);
  ASSERT_EQ(s.public_key.size(), 65u);
  ASSERT_EQ(s.signatures[0].size(), 64u);

  // Each signature must verify against its own text and key.
  EXPECT_TRUE(verify_signature(s.public_key, connect, s.signatures[0]));
  EXPECT_TRUE(verify_signature(s.public_key, allow, s.signatures[1]));
  EXPECT_TRUE(verify_signature(s.public_key, deny, s.signatures[2]));

  // Another box, another nonce, allow for deny, a connect signature on an approve text.
  EXPECT_FALSE(verify_signature(s.public_key, connect_signing_text("box-é2", nonce, device).value(), s.signatures[0]));
  EXPECT_FALSE(verify_signature(s.public_key, connect_signing_text(box, "n0nce_Zy", device).value(), s.signatures[0]));
  // Allow and deny differ only in the last word, and each one's signature must fail on the other's
  // text.
  EXPECT_FALSE(verify_signature(s.public_key, deny, s.signatures[1]));
  EXPECT_FALSE(verify_signature(s.public_key, allow, s.signatures[2]));
  EXPECT_FALSE(verify_signature(s.public_key, allow, s.signatures[0]));

  // Any changed byte of the signature or of the key.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    std::string changed = s.signatures[0];
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(verify_signature(s.public_key, connect, changed)) << i;
  }
  std::string other_key = s.public_key;
  // Flipping the low bit of the last byte of y leaves a 65-byte key that is no longer a point on
  // the curve.
  other_key[64] = static_cast<char>(other_key[64] ^ 0x01);  // off the curve
  EXPECT_FALSE(verify_signature(other_key, connect, s.signatures[0]));

  // Keys and signatures of other forms.
  EXPECT_FALSE(verify_signature(s.public_key.substr(0, 33), connect, s.signatures[0]));
  // A correct leading byte with garbage coordinates must be refused.
  EXPECT_FALSE(verify_signature(std::string(65, '\x04'), connect, s.signatures[0]));
  EXPECT_FALSE(verify_signature("", connect, s.signatures[0]));
  EXPECT_FALSE(verify_signature(s.public_key, connect, s.signatures[0].substr(0, 63)));
  EXPECT_FALSE(verify_signature(s.public_key, connect, s.signatures[0] + "x"));
  // r and s of zero, and r and s of all one-bits, lie outside the range a valid signature can
  // hold, and both must fail.
  EXPECT_FALSE(verify_signature(s.public_key, connect, std::string(64, '\0')));
  EXPECT_FALSE(verify_signature(s.public_key, connect, std::string(64, '\xff')));
}

// The connect check's use of these records: frame in, signing text rebuilt from the hub's own box
// id and the session's nonce, the device's stored key, the signature as the frame carries it.
std::string check_connect(std::string_view message, std::string_view box, std::string_view nonce,
                          const std::string& device_key, bool account_required) {
  auto frame = client_frame_from_str(message);
  // Text that does not parse, and any other frame type, give the same answer.
  if (!frame || !std::holds_alternative<ConnectFrame>(*frame)) return "not a connect frame";
  const auto& c = std::get<ConnectFrame>(*frame);
  // Only protocol 1 is accepted.
  if (c.protocol != 1) return "unsupported protocol";
  // When an account is required, only its presence is checked here; the token's content is not
  // looked at.
  if (account_required && !c.account) return "the owner's account token is required";
  // The box and nonce come from the caller and only the device comes from the frame. A device
  // holding a control character cannot yield a text, and this is reported as a bad signature.
  auto text = connect_signing_text(box, nonce, c.device);
  if (!text) return "bad signature";
  // A signature that is not valid base64url decodes to an empty string, which verify_signature
  // refuses.
  return verify_signature(device_key, *text, base64url_decode(c.signature)) ? "ok" : "bad signature";
}

TEST(Signatures, ConnectFrameSignedByABrowserStyleClient) {
  auto text = connect_signing_text("b1", "nonce-1", "d_7").value();
  NodeSigned s = sign_with_node({text.text()});
  ASSERT_EQ(s.encoded.size(), 1u);
  // Builds the frame text with fmt, where doubled braces are literal braces. extra is inserted
  // before the closing brace, for example to add an account field.
  auto frame = [&](int protocol, std::string_view device, std::string_view extra) {
    return fmt::format(R"({{"type":"connect","protocol":{},"client":{{"name":"qm-web","version":"0.1.0","kind":"web"}},)"
                       R"("device":"{}","signature":"{}"{}}})",
                       protocol, device, s.encoded[0], extra);
  };
  EXPECT_EQ(check_connect(frame(1, "d_7", ""), "b1", "nonce-1", s.public_key, false), "ok");
  // The account value "t" is accepted because its content is not checked.
  EXPECT_EQ(check_connect(frame(1, "d_7", R"(,"account":"t")"), "b1", "nonce-1", s.public_key, true), "ok");
  EXPECT_EQ(check_connect(frame(2, "d_7", ""), "b1", "nonce-1", s.public_key, false), "unsupported protocol");
  EXPECT_EQ(check_connect(frame(1, "d_7", ""), "b1", "nonce-1", s.public_key, true),
            "the owner's account token is required");
  // Changing the device, nonce or box in turn changes the rebuilt text, so the one signature no
  // longer fits.
  EXPECT_EQ(check_connect(frame(1, "d_8", ""), "b1", "nonce-1", s.public_key, false), "bad signature");
  EXPECT_EQ(check_connect(frame(1, "d_7", ""), "b1", "nonce-2", s.public_key, false), "bad signature");
  EXPECT_EQ(check_connect(frame(1, "d_7", ""), "b2", "nonce-1", s.public_key, false), "bad signature");
  // The JSON escape \n turns into a real newline in the parsed device, so the signing text is
  // refused and the answer is bad signature.
  EXPECT_EQ(check_connect(frame(1, R"(d_7\nx)", ""), "b1", "nonce-1", s.public_key, false), "bad signature");
}

}  // namespace
}  // namespace qm::proto
