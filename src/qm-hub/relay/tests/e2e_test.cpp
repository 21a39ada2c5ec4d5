/*
 * Tests the end-to-end sealing against known answers shared with the web client, read once from a
 * JSON file: keys, transcript, derived keys, the handshake reply, and the bytes of every frame
 * with its AAD. Table-driven cases check the exact refusal text for bad hellos and bad frames, and
 * whether a refused frame used up the box's opening counter. The last test runs a Node script with
 * WebCrypto as a real client and checks that sealing, opening and the reply's signature agree in
 * both directions.
 */
#include "qm-hub/relay/e2e.hpp"

#include <gtest/gtest.h>

#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/pairing.hpp"
#include "test_support.hpp"
#include "relay_test_support.hpp"

namespace qm::hub {
namespace {

using qm::hub::testing::unhex;

// A failed decode gives an empty string, so the key parsers that follow fail their assertions
// instead of the test throwing.
std::string b64(std::string_view text) { return base64url_decode(text).value_or(""); }

// The known answers that the web client's tests read too.
struct Vectors {
  qm::proto::Value v;
  // bytes() is text() decoded from hex.
  std::string text(std::string_view key) const { return v.find(key)->as_string(); }
  std::string bytes(std::string_view key) const { return unhex(text(key)); }
};

const Vectors& vectors() {
  // Loaded on first use. A parse failure is recorded and leaves an empty Value.
  static const Vectors loaded = [] {
    auto v = qm::proto::json_value_from_str(qm::testing::read_file(qm::testing::source_dir() + "/tests/vectors/e2e_sealing.json"));
    if (!v) ADD_FAILURE() << v.error();
    return Vectors{v ? std::move(*v) : qm::proto::Value()};
  }();
  return loaded;
}

// Starts at counter 0. The key is chosen by direction, and the direction byte goes into the
// cipher.
FrameCipher cipher_for(int direction) {
  const auto& k = vectors();
  return FrameCipher{direction == kToBox ? k.bytes("toBoxKey") : k.bytes("toClientKey"), 0,
                     static_cast<std::uint8_t>(direction)};
}

// The session a box makes from the known hello with a fresh ephemeral key.
E2eSession fresh_session(const BoxKey& key, std::string_view box_id, std::string& hello_out, EcdhKey& client) {
  // Hello layout: type 0x01, the 65-byte public point, and a 16-byte nonce (here all 0x07), 82
  // bytes in all. This is why the later cases take the nonce at offset 66.
  std::string hello = "\x01" + ephemeral_public_key(client) + std::string(16, '\x07');
  auto s = e2e_accept(key, box_id, hello);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  hello_out = hello;
  return std::move(*s);
}

TEST(E2eSealing, KnownAnswersAreReproduced) {
  const auto& k = vectors();
  auto box_key = parse_box_key(b64(k.text("boxPkcs8")));
  ASSERT_TRUE(box_key.has_value()) << box_key.error();
  ASSERT_EQ(box_id_of(box_key->public_key()), k.text("boxId"));
  auto box_eph = EcdhKey::from_pkcs8(b64(k.text("boxEphemeralPkcs8")));
  auto client = EcdhKey::from_pkcs8(b64(k.text("clientPkcs8")));
  ASSERT_TRUE(box_eph && client);
  EXPECT_EQ(ephemeral_public_key(*box_eph), k.bytes("boxPoint"));
  EXPECT_EQ(ephemeral_public_key(*client), k.bytes("clientPoint"));

  EXPECT_EQ(e2e_transcript(k.text("boxId"), k.bytes("clientPoint"), k.bytes("clientNonce"), k.bytes("boxPoint"),
                           k.bytes("boxNonce")),
            k.bytes("transcript"));
  // Both ends of the agreement reach the same secret.
  EXPECT_EQ(ecdh_p256(*box_eph, k.bytes("clientPoint")).value_or(""), k.bytes("shared"));
  EXPECT_EQ(ecdh_p256(*client, k.bytes("boxPoint")).value_or(""), k.bytes("shared"));
  auto [to_box, to_client] = e2e_derive_keys(k.bytes("shared"), k.bytes("clientNonce"), k.bytes("boxNonce"));
  EXPECT_EQ(to_box, k.bytes("toBoxKey"));
  EXPECT_EQ(to_client, k.bytes("toClientKey"));

  // The answer is the known one but for its signature, which draws a fresh nonce: it verifies.
  auto session = e2e_accept_with(*box_key, k.text("boxId"), k.bytes("hello"), *box_eph, k.bytes("boxNonce"));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_EQ(session->reply.size(), kE2eReplySize);
  // The reply is kE2eReplySize (146, as the WebCrypto test asserts). Its first 82 bytes (type,
  // point, nonce) match the vector, and the remaining 64 are the signature, which is verified
  // rather than compared.
  EXPECT_EQ(session->reply.substr(0, 82), k.bytes("answer").substr(0, 82));
  EXPECT_TRUE(qm::proto::verify_signature_bytes(box_key->public_key(), k.bytes("transcript"),
                                              session->reply.substr(82)));
  EXPECT_TRUE(qm::proto::verify_signature_bytes(box_key->public_key(), k.bytes("transcript"), k.bytes("signature")));
  EXPECT_EQ(session->open.key, k.bytes("toBoxKey"));
  EXPECT_EQ(session->seal.key, k.bytes("toClientKey"));

  // Every frame seals to the known bytes and opens to its content, in counter order per direction.
  FrameCipher seal[3] = {{}, cipher_for(kToBox), cipher_for(kToClient)};
  FrameCipher open[3] = {{}, cipher_for(kToBox), cipher_for(kToClient)};
  for (const auto& f : k.v.find("frames")->as_array()) {
    const int dir = static_cast<int>(f.find("direction")->as_u64());
    const std::string content = unhex(f.find("content")->as_string());
    const bool text = f.find("kind")->as_string() == "T";
    SCOPED_TRACE(f.find("frame")->as_string());
    EXPECT_EQ(frame_aad(static_cast<std::uint8_t>(dir), f.find("counter")->as_u64()),
              unhex(f.find("aad")->as_string()));
    OutMessage m = text ? OutMessage(OutText{content}) : OutMessage(OutBinary{content});
    const std::string frame = seal_relayed_frame(seal[dir], m);
    EXPECT_EQ(frame, unhex(f.find("frame")->as_string()));
    auto opened = open_relayed_frame(open[dir], frame);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    if (text) {
      EXPECT_EQ(std::get<RecvText>(*opened).text, content);
    } else {
      EXPECT_EQ(std::get<RecvBinary>(*opened).bytes, content);
    }
  }
}

// One kind byte "T", 24 bytes of sealing overhead and a type byte make 26. After two seals the
// counter of 2 shows that each seal advances it by one.
TEST(E2eSealing, EmptyTextSealsToTwentySixBytes) {
  FrameCipher c = cipher_for(kToClient);
  EXPECT_EQ(seal_relayed_frame(c, OutText{""}).size(), 26u);
  EXPECT_EQ(seal_relayed_frame(c, OutSharedText{std::make_shared<const std::string>("")}).size(), 26u);
  EXPECT_EQ(c.counter, 2u);
}

TEST(E2eSealing, RefusalsNameWhatIsWrong) {
  const BoxKey key = generate_box_key();
  const std::string id = box_id_of(key.public_key());
  EcdhKey client = EcdhKey::generate();
  const std::string hello = "\x01" + ephemeral_public_key(client) + std::string(16, 'n');
  std::string off_curve = hello;
  // The point occupies indices 1 to 65, so index 65 is its last byte.
  off_curve[65] = static_cast<char>(off_curve[65] ^ 1);  // the last byte of Y
  std::string compressed = hello;
  compressed[1] = '\x02';

  struct HelloCase {
    const char* name;
    std::string hello;
    const char* why;
  };
  // A hello must be exactly 82 bytes with type 0x01, so 81, 83, or a 0x02 first byte is refused as
  // "not a handshake".
  const std::vector<HelloCase> hellos = {
      {"81 bytes", hello.substr(0, 81), "not a handshake"},
      {"83 bytes", hello + "x", "not a handshake"},
      {"starts with 0x02", "\x02" + hello.substr(1), "not a handshake"},
      {"point off the curve", off_curve, "the peer's key is not a point on the curve"},
      {"not an uncompressed point", compressed, "the peer's key is not an uncompressed P-256 point"},
  };
  for (const auto& c : hellos) {
    SCOPED_TRACE(c.name);
    auto s = e2e_accept(key, id, c.hello);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.why);
  }

  // Frames a client sealed, opened by a box session.
  struct FrameCase {
    const char* name;
    std::function<std::string(FrameCipher& client)> frame;  // what arrives first
    const char* why;
    // Failed authentication and type or length refusals leave the counter at 0. Frames that
    // decrypted but carried bad content (empty, unknown kind, invalid UTF-8) still advance it to
    // 1.
    std::uint64_t counter_after;  // of the box's opening state
  };
  // Prefixes the 0x03 frame type that open_relayed_frame accepts; the "type 0x01" case below swaps
  // it out.
  auto sealed = [](FrameCipher& c, std::string_view plain) { return "\x03" + seal_frame(c, plain); };
  const std::vector<FrameCase> frames = {
      {"counter 1 first",
       [&](FrameCipher& c) {
         c.counter = 1;
         return sealed(c, "Tx");
       },
       "frame counter 1, expected 0", 0},
      {"a flipped bit",
       [&](FrameCipher& c) {
         std::string f = sealed(c, "Thello");
         // One altered ciphertext bit makes authentication fail.
         f[12] = static_cast<char>(f[12] ^ 0x10);
         return f;
       },
       "frame does not open (wrong key, or altered)", 0},
      {"the other direction",
       [&](FrameCipher& c) {
         // Sealing under the other direction changes the AAD, so the box's to-box state cannot
         // open it.
         c.direction = kToClient;
         return sealed(c, "Thello");
       },
       "frame does not open (wrong key, or altered)", 0},
      {"an empty plaintext", [&](FrameCipher& c) { return sealed(c, ""); }, "empty plaintext", 1},
      {"type 0x01", [&](FrameCipher& c) { return "\x01" + seal_frame(c, "Tx"); }, "unexpected frame type 0x1", 0},
      {"kind X", [&](FrameCipher& c) { return sealed(c, "Xx"); }, "unknown plaintext kind 0x58", 1},
      {"text not UTF-8", [&](FrameCipher& c) { return sealed(c, "T\xff"); }, "text frame is not UTF-8", 1},
      {"empty", [](FrameCipher&) { return std::string(); }, "empty frame", 0},
      {"23 bytes after the type", [](FrameCipher&) { return "\x03" + std::string(23, '\0'); }, "frame too short", 0},
  };
  for (const auto& c : frames) {
    SCOPED_TRACE(c.name);
    std::string h;
    EcdhKey ck = EcdhKey::generate();
    E2eSession s = fresh_session(key, id, h, ck);
    // The client's side: ECDH with the box point at reply bytes 1..65, then keys from the hello
    // and reply nonces at offset 66. `.first` is the to-box key, which the client seals with.
    auto shared = ecdh_p256(ck, s.reply.substr(1, 65));
    ASSERT_TRUE(shared.has_value());
    FrameCipher mine{e2e_derive_keys(*shared, h.substr(66, 16), s.reply.substr(66, 16)).first, 0, kToBox};
    auto opened = open_relayed_frame(s.open, c.frame(mine));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.why);
    EXPECT_EQ(s.open.counter, c.counter_after);
  }

  // The same frame twice opens once; the 25-byte frame of nothing is sealed soundly and still refused.
  std::string h;
  EcdhKey ck = EcdhKey::generate();
  E2eSession s = fresh_session(key, id, h, ck);
  FrameCipher mine{
      e2e_derive_keys(ecdh_p256(ck, s.reply.substr(1, 65)).value(), h.substr(66, 16), s.reply.substr(66, 16)).first,
      0, kToBox};
  // A replay: the first copy opens at counter 0, and the second fails because 1 is now expected.
  const std::string once = sealed(mine, "Tonce");
  EXPECT_TRUE(open_relayed_frame(s.open, once).has_value());
  auto twice = open_relayed_frame(s.open, once);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "frame counter 0, expected 1");
  const std::string nothing = sealed(mine, "");
  EXPECT_EQ(nothing.size(), 25u);
  EXPECT_EQ(open_relayed_frame(s.open, nothing).error(), "empty plaintext");
  // The counter reaches 2 from "once" and the empty plaintext; the refused replay did not advance
  // it.
  EXPECT_EQ(s.open.counter, 2u);
}

TEST(E2eSealing, WebCryptoClientAgrees) {
  const BoxKey key = generate_box_key();
  const std::string id = box_id_of(key.public_key());
  // Runs the Node script with the box id and base64url public key and waits for READY. Each ask
  // sends one command and returns the script's reply line.
  qm::hub::testing::PortServer client({QM_NODE, qm::testing::source_dir() + "/src/qm-hub/relay/tests/e2e_webcrypto.mjs", id,
                                  base64url_encode(key.public_key())},
                                 "/", "READY");
  auto hello = client.ask("hello");
  ASSERT_TRUE(hello && hello->starts_with("HELLO ")) << hello.value_or("nothing");
  // The hex hello follows the 6-character "HELLO " prefix.
  auto session = e2e_accept(key, id, unhex(hello->substr(6)));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_EQ(session->reply.size(), 146u);
  EXPECT_EQ(client.ask("answer " + hex_encode(session->reply)), "OK");

  // Covers a JSON text, an empty text and a multi-byte UTF-8 text, each sealed by the box and
  // opened by the script.
  for (const std::string text : {"{\"type\":\"hello\"}", "", "h\xc3\xa9llo"}) {
    EXPECT_EQ(client.ask("open " + hex_encode(seal_relayed_frame(session->seal, OutText{text}))), "TEXT " + hex_encode(text));
  }
  EXPECT_EQ(client.ask("open " + hex_encode(seal_relayed_frame(session->seal, OutBinary{"\x01\x02"}))), "BYTES 0102");
  // The reverse direction: the box opens the script's frames in order, at counters 0 and 1.
  for (const std::string text : {"{\"type\":\"connect\"}", "second"}) {
    auto frame = client.ask("seal " + hex_encode(text));
    ASSERT_TRUE(frame && frame->starts_with("FRAME "));
    auto opened = open_relayed_frame(session->open, unhex(frame->substr(6)));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(std::get<RecvText>(*opened).text, text);
  }

  // An answer signed by another key is refused by the client.
  auto again = client.ask("hello");
  ASSERT_TRUE(again.has_value());
  const BoxKey other = generate_box_key();
  // The box side accepts the hello under any key, but the script checks the signature against the
  // original public key and refuses it.
  auto forged = e2e_accept(other, id, unhex(again->substr(6)));
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(client.ask("answer " + hex_encode(forged->reply)), "REFUSED signature");
}

}  // namespace
}  // namespace qm::hub
