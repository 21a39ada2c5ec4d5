/*
 * Implements the box side of a sealed relay channel with OpenSSL. e2e_accept checks the client's
 * hello, makes an ephemeral P-256 key and nonce, signs the handshake transcript with the box key,
 * runs ECDH and derives one AES-256-GCM key per direction with HKDF salted by both nonces. The
 * resulting FrameCipher pair is then used by seal_into and open_parts, which bind the direction
 * and counter into both the nonce and the additional data, and accept opened frames only in exact
 * counter order. Relayed frames add an outer type byte and an inner kind byte that tells text from
 * bytes.
 */
#include "qm-hub/relay/e2e.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "qm-base/encoding.hpp"
#include "qm-base/utf8.hpp"

namespace qm::hub {

namespace {

using qm::base::fail;

constexpr std::string_view kTranscriptHead = "qm-e2e/1 hs\n";
constexpr std::string_view kKeysInfo = "qm-e2e/1 keys";
constexpr std::string_view kAadHead = "qm-e2e/1 frame";
// An uncompressed P-256 point: the byte 0x04 and two 32-byte coordinates.
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr char kFrameType = '\x03';
constexpr char kTextKind = 'T';
constexpr char kBytesKind = 'B';

// Used where OpenSSL cannot do its part at all, so callers never see a half-sealed frame; the
// process ends instead.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void put_be64(std::string& out, std::uint64_t n) {
  // Big-endian: 258 becomes 00 00 00 00 00 00 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
}

// Reads the first 8 bytes only; the caller must make sure there are at least 8.
std::uint64_t get_be64(std::string_view in) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
  return n;
}

// The 12-byte GCM nonce is the direction byte, three zero bytes, then the counter big-endian:
// direction 2, counter 5 gives 02 00 00 00 00 00 00 00 00 00 00 05. A nonce repeats under a key
// only if a counter does.
std::array<unsigned char, 12> frame_nonce(std::uint8_t direction, std::uint64_t counter) {
  std::array<unsigned char, 12> iv{};
  iv[0] = direction;
  for (std::size_t i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>((counter >> (56 - 8 * i)) & 0xFF);
  return iv;
}

// Fetched once: an implicit fetch per frame costs more than sealing a small frame.
const EVP_CIPHER* gcm() {
  // A function-local static is set up once even with several threads; it is never freed.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) fatal("AES-256-GCM");
  return cipher;
}

// One context per thread, set up afresh for each frame.
EVP_CIPHER_CTX* gcm_context() {
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  // thread_local, so channels on different threads never share a context; each is freed when its
  // thread ends.
  thread_local Holder holder;
  if (!holder.ctx) fatal("sealing");
  return holder.ctx;
}

// Appends counter + ciphertext + tag of `head` then `body` (one plaintext in two parts, so that a
// message is never copied to put its kind byte in front); advances the counter.
void seal_into(std::string& out, FrameCipher& cipher, std::string_view head, std::string_view body) {
  // Post-increment: this frame carries n and the cipher moves to n + 1.
  const std::uint64_t n = cipher.counter++;
  const auto iv = frame_nonce(cipher.direction, n);
  const std::string aad = frame_aad(cipher.direction, n);
  const std::size_t at = out.size();
  put_be64(out, n);
  const std::size_t size = head.size() + body.size();
  // The output may already hold bytes (the type byte of a relayed frame), so the counter,
  // ciphertext and tag are placed after `at`.
  out.resize(at + 8 + size + kTagSize);
  unsigned char* dst = bytes_of(out) + at + 8;
  EVP_CIPHER_CTX* ctx = gcm_context();
  int len = 0;
  int done = 0;
  bool ok = cipher.key.size() == kKeySize &&
            EVP_EncryptInit_ex2(ctx, gcm(), bytes_of(cipher.key), iv.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1;
  for (std::string_view part : {head, body}) {
    // Empty parts are skipped; seal_frame always passes an empty head.
    if (!ok || part.empty()) continue;
    ok = EVP_EncryptUpdate(ctx, dst + done, &len, bytes_of(part), static_cast<int>(part.size())) == 1;
    done += len;
  }
  // GCM output is as long as its input, so anything but `size` bytes in total aborts; the tag is
  // written right after the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx, dst + done, &len) == 1 && static_cast<std::size_t>(done + len) == size &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + size) == 1;
  if (!ok) fatal("sealing");
}

// The hex form of a byte: "0x" and no leading zero.
std::string byte_hex(unsigned char b) { return fmt::format("0x{:x}", b); }

}  // namespace

void EcdhKey::Free::operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }

EcdhKey::~EcdhKey() = default;

EcdhKey EcdhKey::generate() {
  // Set up once per thread: a handshake makes one key, and the look-up of the algorithm costs
  // about as much as the key.
  struct Holder {
    EVP_PKEY_CTX* ctx = nullptr;
    Holder() {
      ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
      char group[] = "P-256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                             OSSL_PARAM_construct_end()};
      // If the key-generation setup or the group fails, the context is freed and left null, so
      // every later generate on this thread aborts.
      if (ctx && (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_params(ctx, params) != 1)) {
        EVP_PKEY_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Holder() { EVP_PKEY_CTX_free(ctx); }
  };
  thread_local Holder holder;
  EVP_PKEY* k = nullptr;
  if (!holder.ctx || EVP_PKEY_generate(holder.ctx, &k) != 1 || !k) fatal("key generation");
  return EcdhKey(k);
}

qm::base::Result<EcdhKey> EcdhKey::from_pkcs8(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // A DER parse failure is reported, not fatal, since the bytes come from the caller.
  if (!info) return fail("not a PKCS#8 key");
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  // Clears whatever the conversion left on this thread's OpenSSL error queue, so later checks do
  // not see it.
  ERR_clear_error();
  // The test is on the key type EC; the group is not compared here.
  if (!k || !EVP_PKEY_is_a(k, "EC")) {
    EVP_PKEY_free(k);
    return fail("not a P-256 key");
  }
  return EcdhKey(k);
}

std::string ephemeral_public_key(const EcdhKey& key) {
  std::string out(kPointSize, '\0');
  size_t len = 0;
  // The encoded public point must be exactly 65 bytes; any other length aborts.
  if (EVP_PKEY_get_octet_string_param(key.pkey_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, bytes_of(out),
                                      out.size(), &len) != 1 ||
      len != kPointSize)
    fatal("public key");
  return out;
}

qm::base::Result<std::string> ecdh_p256(const EcdhKey& key, std::string_view peer_point) {
  // Only the uncompressed form is taken: 65 bytes starting with 0x04.
  if (peer_point.size() != kPointSize || peer_point[0] != '\x04')
    return fail("the peer's key is not an uncompressed P-256 point");
  const auto not_on_curve = [] {
    ERR_clear_error();
    return fail("the peer's key is not a point on the curve");
  };
  // A writable array because the parameter constructor takes a non-const char pointer; prime256v1
  // is OpenSSL's name for P-256.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(peer_point.data()),
                                        peer_point.size()),
      OSSL_PARAM_construct_end(),
  };
  struct Holder {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    ~Holder() { EVP_PKEY_CTX_free(ctx); }
  };
  // One import context per thread, reused; the imported key is owned by peer_key from here on.
  thread_local Holder from;
  EVP_PKEY* peer = nullptr;
  // Decoding the point checks that it lies on the curve.
  const bool made = from.ctx && EVP_PKEY_fromdata_init(from.ctx) == 1 &&
                    EVP_PKEY_fromdata(from.ctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
  if (!made) return not_on_curve();
  std::unique_ptr<EVP_PKEY, EcdhKey::Free> peer_key(peer);

  // A fresh derive context for the local key each call, freed on success and failure alike.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey_.get(), nullptr);
  std::string secret(kKeySize, '\0');
  size_t len = secret.size();
  const bool derived = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                       EVP_PKEY_derive(ctx, bytes_of(secret), &len) == 1 && len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  // A failed derivation is reported with the same message as a point that would not import.
  if (!derived) return not_on_curve();
  return secret;
}

std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length) {
  // HKDF with SHA-256 can give at most 255 blocks of 32 bytes, 8160 bytes.
  if (length > 255 * 32) fatal("hkdf length is small");
  // The algorithm is fetched once; a context is made and freed per call.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fatal("hkdf fill");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) fatal("hkdf fill");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  const bool ok = EVP_KDF_derive(ctx, bytes_of(out), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) fatal("hkdf fill");
  return out;
}

std::string e2e_transcript(std::string_view box_id, std::string_view client_point, std::string_view client_nonce,
                           std::string_view box_point, std::string_view box_nonce) {
  std::string out;
  // The reserve is exact: the head line, the box id and newline, then two points and two nonces, 2
  // × (65 + 16) = 162 bytes.
  out.reserve(kTranscriptHead.size() + box_id.size() + 1 + 2 * (kPointSize + kNonceSize));
  out.append(kTranscriptHead).append(box_id).append("\n");
  out.append(client_point).append(client_nonce).append(box_point).append(box_nonce);
  return out;
}

std::pair<std::string, std::string> e2e_derive_keys(std::string_view shared, std::string_view client_nonce,
                                                    std::string_view box_nonce) {
  // The salt is the client nonce then the box nonce, 32 bytes for two 16-byte nonces.
  std::string salt = std::string(client_nonce) + std::string(box_nonce);
  std::string keys = hkdf_sha256(shared, salt, kKeysInfo, 2 * kKeySize);
  // 64 bytes are derived: the first 32 are the client-to-box key and the last 32 the box-to-client
  // key.
  return {keys.substr(0, kKeySize), keys.substr(kKeySize)};
}

std::string frame_aad(std::uint8_t direction, std::uint64_t counter) {
  // "qm-e2e/1 frame" (14 bytes), the direction byte and the 8-byte counter: 23 bytes in all.
  std::string out(kAadHead);
  out.push_back(static_cast<char>(direction));
  put_be64(out, counter);
  return out;
}

std::string seal_frame(FrameCipher& cipher, std::string_view plaintext) {
  std::string out;
  seal_into(out, cipher, {}, plaintext);
  return out;
}

namespace {

// Opens a frame's bytes (after the type byte): the first plaintext byte into *head when given,
// the rest into `rest`, so that a message is never copied to drop its kind byte.
qm::base::Result<void> open_parts(FrameCipher& cipher, std::string_view bytes, char* head, std::string& rest) {
  // A frame must hold at least the counter and the tag; an empty ciphertext is allowed here.
  if (bytes.size() < 8 + kTagSize) return fail("frame too short");
  const std::uint64_t n = get_be64(bytes);
  // Only the exact expected counter is accepted, so a replayed, dropped or reordered frame fails
  // and the counter stays where it was.
  if (n != cipher.counter) return fail(fmt::format("frame counter {}, expected {}", n, cipher.counter));
  const auto iv = frame_nonce(cipher.direction, n);
  const std::string aad = frame_aad(cipher.direction, n);
  std::string_view body = bytes.substr(8, bytes.size() - 8 - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), bytes.data() + bytes.size() - kTagSize, kTagSize);
  // One byte is split off only when the caller wants a head and there is ciphertext to take it
  // from.
  const std::size_t split = head && !body.empty() ? 1 : 0;
  rest.resize(body.size() - split);
  EVP_CIPHER_CTX* ctx = gcm_context();
  int len = 0;
  int last = 0;
  bool ok = cipher.key.size() == kKeySize &&
            EVP_DecryptInit_ex2(ctx, gcm(), bytes_of(cipher.key), iv.data(), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1;
  if (ok && split)
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(head), &len, bytes_of(body), 1) == 1;
  if (ok && !rest.empty())
    ok = EVP_DecryptUpdate(ctx, bytes_of(rest), &len, bytes_of(body) + split, static_cast<int>(rest.size())) == 1;
  // The tag is set before Final, which checks it; GCM writes nothing there, so the pointer past
  // the end of rest is never written through.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, bytes_of(rest) + rest.size(), &last) == 1;
  if (!ok) {
    ERR_clear_error();
    return fail("frame does not open (wrong key, or altered)");
  }
  // The counter advances for every authenticated frame, including one refused next for an empty
  // plaintext.
  ++cipher.counter;
  if (head && !split) return fail("empty plaintext");
  return {};
}

}  // namespace

qm::base::Result<std::string> open_frame(FrameCipher& cipher, std::string_view bytes) {
  std::string plain;
  if (auto opened = open_parts(cipher, bytes, nullptr, plain); !opened) return fail(opened.error());
  return plain;
}

qm::base::Result<E2eSession> e2e_accept(const BoxKey& box_key, std::string_view box_id, std::string_view hello) {
  // Checked before a key is generated, so a malformed hello costs no key; the first byte 1 marks a
  // hello.
  if (hello.size() != kE2eHelloSize || hello[0] != '\x01') return fail("not a handshake");
  const EcdhKey eph = EcdhKey::generate();
  return e2e_accept_with(box_key, box_id, hello, eph, qm::base::random_bytes(kNonceSize));
}

qm::base::Result<E2eSession> e2e_accept_with(const BoxKey& box_key, std::string_view box_id, std::string_view hello,
                                             const EcdhKey& box_ephemeral, std::string_view box_nonce) {
  if (hello.size() != kE2eHelloSize || hello[0] != '\x01') return fail("not a handshake");
  // The hello is the type byte, the client's 65-byte point and its 16-byte nonce: 1 + 65 + 16 =
  // 82.
  const std::string_view client_point = hello.substr(1, kPointSize);
  const std::string_view client_nonce = hello.substr(1 + kPointSize, kNonceSize);
  const std::string box_point = ephemeral_public_key(box_ephemeral);
  // Signed before the client's point is checked, as the client cannot tell the two apart anyway.
  const std::string signature =
      box_key.sign(e2e_transcript(box_id, client_point, client_nonce, box_point, box_nonce));
  // A bad client point fails here, after signing; the reply is then never sent.
  auto shared = ecdh_p256(box_ephemeral, client_point);
  if (!shared) return fail(shared.error());
  // The first key opens what the client sends and the second seals what the box sends.
  auto [to_box, to_client] = e2e_derive_keys(*shared, client_nonce, box_nonce);
  E2eSession session;
  session.reply.reserve(kE2eReplySize);
  // The reply is the byte 2, the box point, the box nonce and the signature.
  session.reply.push_back('\x02');
  session.reply.append(box_point).append(box_nonce).append(signature);
  // Both directions start their counters at 0.
  session.seal = FrameCipher{std::move(to_client), 0, kToClient};
  session.open = FrameCipher{std::move(to_box), 0, kToBox};
  return session;
}

qm::base::Result<RelayedMessage> open_relayed_frame(FrameCipher& cipher, std::string_view message) {
  if (message.empty()) return fail("empty frame");
  // Relayed frames carry the outer type byte 0x03 before the counter.
  if (message[0] != kFrameType) return fail("unexpected frame type " + byte_hex(static_cast<unsigned char>(message[0])));
  char kind = 0;
  std::string content;
  // The kind byte comes from inside the plaintext, so it is covered by the tag.
  if (auto opened = open_parts(cipher, message.substr(1), &kind, content); !opened) return fail(opened.error());
  if (kind == kBytesKind) return RelayedMessage(RecvBinary{std::move(content)});
  if (kind == kTextKind) {
    // Text must be valid UTF-8; bytes are passed on unchecked.
    if (!qm::base::valid_utf8(content)) return fail("text frame is not UTF-8");
    return RelayedMessage(RecvText{std::move(content)});
  }
  // An unknown kind fails after the counter has already advanced past this frame.
  return fail("unknown plaintext kind " + byte_hex(static_cast<unsigned char>(kind)));
}

std::string seal_relayed_frame(FrameCipher& cipher, const OutMessage& message) {
  // The kind views point at the static constants, so nothing is copied to put the kind in front.
  std::string_view kind(&kTextKind, 1);
  std::string_view content;
  if (const auto* text = std::get_if<OutText>(&message)) {
    content = text->text;
  } else if (const auto* shared = std::get_if<OutSharedText>(&message)) {
    content = *shared->text;
  } else {
    kind = std::string_view(&kBytesKind, 1);
    content = std::get<OutBinary>(message).bytes;
  }
  std::string out;
  // The reserve is exact: type byte, counter, kind byte, content and tag.
  out.reserve(1 + 8 + 1 + content.size() + kTagSize);
  out.push_back(kFrameType);
  seal_into(out, cipher, kind, content);
  return out;
}

}  // namespace qm::hub
