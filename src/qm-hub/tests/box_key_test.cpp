/*
 * Tests the hub's box key, from the file on disk to signatures checked by another implementation.
 * load_or_create_box_key writes a PKCS#8 file on its first call and reads back the same key on
 * later calls. parse_box_key is the parser behind those loads, and the helpers here build wrong
 * documents by cutting and reassembling the DER bytes of a good one. Signatures from sign are
 * checked with qm::proto::verify_signature and also, in a child process, by Node's WebCrypto
 * through a script that is given the key file, the public key, the message and three signatures.
 */
#include "qm-hub/core/box_key.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "qm-base/deadline.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/pairing.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::testing::TempDir;

// Returns the DER PKCS#8 bytes of a freshly generated key of another type or curve, for the
// refusal cases; param is null for key types that take no curve name.
std::string pkcs8_of(const char* type, const char* param) {
  EVP_PKEY* k = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(k);
  return out;
}

// A P-256 PKCS#8 document with the given scalar and no public point.
std::string without_public_point(const std::string& doc) {
  // The scalar sits right after "02 01 01 04 20" inside the ECPrivateKey.
  auto at = doc.find(std::string("\x02\x01\x01\x04\x20", 5));
  // The 32 bytes after the marker are the scalar; the rebuilt ECPrivateKey keeps only the version
  // and the scalar and drops every field that followed them.
  std::string scalar = doc.substr(at + 5, 32);
  std::string ec = std::string("\x30\x25\x02\x01\x01\x04\x20", 7) + scalar;
  std::string alg("\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 21);
  // Each length here is written as a single byte, which holds only while every part stays short.
  std::string body = std::string("\x02\x01\x00", 3) + alg + "\x04" + static_cast<char>(ec.size()) + ec;
  return "\x30" + std::string(1, static_cast<char>(body.size())) + body;
}

// The same document with the optional curve field [0] inside its ECPrivateKey.
std::string with_curve_field(const std::string& doc, const std::string& curve_oid) {
  auto at = doc.find(std::string("\x02\x01\x01\x04\x20", 5));
  std::string head = doc.substr(0, at);  // ... 04 6d 30 6b
  std::string field = "\xa0" + std::string(1, static_cast<char>(curve_oid.size())) + curve_oid;
  // Keeps the version and everything up to the end of the scalar (5 + 32 bytes), then inserts the
  // new [0] field, then appends whatever followed the scalar in the original, so the field lands
  // between the scalar and the public key.
  std::string ec_body = doc.substr(at, 5 + 32) + field + doc.substr(at + 37);
  std::string ec = "\x30" + std::string(1, static_cast<char>(ec_body.size())) + ec_body;
  std::string octets = "\x04" + std::string(1, static_cast<char>(ec.size())) + ec;
  // Skips the three-byte outer header and drops the four header bytes just before the marker (the
  // octet string and ECPrivateKey headers shown above), because both are rebuilt with their new
  // lengths.
  std::string body = doc.substr(3, at - 4 - 3) + octets;  // version and algorithm, then the key
  // The outer length uses the 0x81 form with one length byte, so the body must stay below 256
  // bytes.
  return std::string("\x30\x81", 2) + static_cast<char>(body.size()) + body;
}

// Curve identifiers spliced in by with_curve_field: the accepted case names the key's own curve,
// and the refused case names another curve.
const std::string kP256Oid("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
const std::string kP384Oid("\x06\x05\x2b\x81\x04\x00\x22", 7);

TEST(BoxKey, CreatedOnceThenReused) {
  TempDir t;
  std::string path = t / "data/hub/box.key";
  auto first = load_or_create_box_key(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  // On creation the stored file has a fixed size and is private to its owner.
  EXPECT_EQ(qm::testing::read_file(path).size(), 138u);
  EXPECT_EQ(qm::testing::file_mode(path), 0600);
  EXPECT_EQ(first->public_key().size(), 65u);
  EXPECT_EQ(first->public_key()[0], '\x04');
  // The box id is base32 of the first 10 bytes of the public key's SHA-256: 10 bytes are 80 bits,
  // which base32 spells in exactly 16 characters.
  std::string id = box_id_of(first->public_key());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id, base32_lower(sha256_bytes(first->public_key()).substr(0, 10)));

  // The second load finds the file and returns the same key instead of creating a new one.
  auto second = load_or_create_box_key(path);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->public_key(), first->public_key());

  // A file left open to others is narrowed before it is read.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto third = load_or_create_box_key(path);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->public_key(), first->public_key());
  EXPECT_EQ(qm::testing::file_mode(path), 0600);
}

TEST(BoxKey, OtherKeysAreRefusedAndLeftUntouched) {
  std::string good = generate_box_key().pkcs8();
  std::string other = generate_box_key().pkcs8();
  std::string mismatched = good;
  // Swap in another key's public point: same layout, wrong pair.
  mismatched.replace(mismatched.size() - 64, 64, other.substr(other.size() - 64));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"P-384", pkcs8_of("EC", "P-384")},
      {"Ed25519", pkcs8_of("ED25519", nullptr)},
      {"mismatched point", mismatched},
      {"no public point", without_public_point(good)},
      {"garbage", "not a key at all"},
      {"empty", ""},
      {"cut short", good.substr(0, 100)},
      {"names another curve", with_curve_field(good, kP384Oid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, so a file the loader rewrote could not leak into the
    // next case.
    TempDir t;
    std::string path = t / "box.key";
    qm::testing::write_file(path, c.bytes, 0600);
    auto key = load_or_create_box_key(path);
    ASSERT_FALSE(key.has_value());
    // The error must start with the path and the refusal reason; rfind at position 0 is a prefix
    // test.
    EXPECT_EQ(key.error().rfind(path + ": not a P-256 key: ", 0), 0u) << key.error();
    // Comparing the bytes after the refusal shows that the loader neither overwrote nor
    // regenerated a key it could not accept.
    EXPECT_EQ(qm::testing::read_file(path), c.bytes) << "the refused file was changed";
  }
  // The parser itself accepts the unchanged document, and one whose key names its curve.
  EXPECT_TRUE(parse_box_key(good).has_value());
  // A [0] field that names the key's own curve is accepted and yields the same public key as the
  // plain document.
  auto named = parse_box_key(with_curve_field(good, kP256Oid));
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->public_key(), parse_box_key(good)->public_key());
}

TEST(BoxKey, UnreadableFileIsNotReplaced) {
  TempDir t;
  std::string dir = t / "box.key";
  // With a directory in the way, the load must fail with an error that starts with the path, and
  // it must not replace the directory with a new key.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);  // a directory where the file should be
  auto key = load_or_create_box_key(dir);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().rfind(dir + ": ", 0), 0u) << key.error();
}

qm::proto::SigningText text_of(std::string_view nonce) {
  // The box id and device are fixed, so two texts differ only in their nonce.
  return qm::proto::connect_signing_text("boxid", nonce, "dev_1").value();
}

TEST(BoxKey, SignaturesAreFixedFormAndFresh) {
  BoxKey key = generate_box_key();
  auto hello = text_of("n1");
  std::string a = key.sign(hello.text());
  std::string b = key.sign(hello.text());
  // Every signature has the same 64-byte length, and two signatures of the same text differ, so
  // signing is not deterministic.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(qm::proto::verify_signature(key.public_key(), hello, a));
  EXPECT_TRUE(qm::proto::verify_signature(key.public_key(), hello, b));
  // A signature is bound to its text and to its key: another nonce or another box key refuses it.
  EXPECT_FALSE(qm::proto::verify_signature(key.public_key(), text_of("n2"), a));
  EXPECT_FALSE(qm::proto::verify_signature(generate_box_key().public_key(), hello, a));
}

std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Splits PATH on colons. Since start may equal the size, an empty last entry is tried too, as
  // "/node" at the root. With PATH unset, a fallback of two directories is searched.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  // An empty result makes the WebCrypto test fail with install advice instead of skipping it.
  return "";
}

// The child's exit code, or -1 after killing it at the deadline.
int wait_child(pid_t pid, qm::base::Deadline deadline) {
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Polls without blocking. A normal exit returns its code and a signal death returns 128 plus
    // the signal number, so the caller's check for 0 fails in either case.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (deadline.expired()) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);  // only reaps the killed child: -1 is the answer either way
      return -1;
    }
    // The caller's deadline bounds this loop; the short sleep keeps the polling cheap.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(BoxKey, WebCryptoAgrees) {
  std::string node = find_node();
  ASSERT_FALSE(node.empty()) << "node is needed to check the key against WebCrypto; install nodejs (scripts/setup)";
  TempDir t;
  std::string path = t / "box.key";
  auto key = load_or_create_box_key(path);
  ASSERT_TRUE(key.has_value());
  const auto signing = text_of("relay-hello-1700000000");
  const std::string message = signing.text();
  std::string script = qm::testing::source_dir() + "/src/qm-hub/tests/box_key_webcrypto.mjs";
  // The script receives the key file, the public key and the message, then the three signatures
  // appended below and a path for its answer.
  std::vector<std::string> argv = {node, script, path, base64url_encode(key->public_key()), message};
  for (int i = 0; i < 3; ++i) argv.push_back(base64url_encode(key->sign(message)));
  argv.push_back(t / "theirs");
  pid_t pid = qm::testing::spawn(argv);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_child(pid, qm::base::Deadline::after(std::chrono::seconds(60))), 0) << "WebCrypto refused";
  // The file holds a signature the script made, in base64url; verifying it with the hub's own
  // verifier checks agreement in the other direction.
  auto theirs = base64url_decode(qm::testing::read_file(t / "theirs"));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(qm::proto::verify_signature(key->public_key(), signing, *theirs));
}

}  // namespace
}  // namespace qm::hub
