#pragma once
// The sealing of a relayed channel, box side: the handshake that proves the box to the client and
// gives one AES-256-GCM key per direction, and the frames that carry every later message with a
// strictly increasing counter. The relay in between sees only these bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qm-base/result.hpp"
#include "qm-hub/core/box_key.hpp"
#include "qm-hub/util/client_transport.hpp"

namespace qm::hub {

inline constexpr std::size_t kE2eHelloSize = 82;
inline constexpr std::size_t kE2eReplySize = 146;
inline constexpr std::uint8_t kToBox = 1;
inline constexpr std::uint8_t kToClient = 2;

// One direction of one channel. Only the thread of its channel uses it.
struct FrameCipher {
  std::string key;           // 32 bytes
  std::uint64_t counter = 0;  // sealing: the next frame's; opening: the one the next frame must carry
  std::uint8_t direction = kToBox;
};

struct E2eSession {
  std::string reply;  // the 146-byte answer, sent once
  FrameCipher seal;   // box to client
  FrameCipher open;   // client to box
};

// A fresh P-256 key for one key agreement.
class EcdhKey {
 public:
  static EcdhKey generate();
  // An unencrypted PKCS#8 P-256 key, for fixed keys of known answers.
  [[nodiscard]] static qm::base::Result<EcdhKey> from_pkcs8(std::string_view der);
  EcdhKey(EcdhKey&&) noexcept = default;
  EcdhKey& operator=(EcdhKey&&) noexcept = default;
  ~EcdhKey();

 private:
  friend std::string ephemeral_public_key(const EcdhKey& key);
  friend qm::base::Result<std::string> ecdh_p256(const EcdhKey& key, std::string_view peer_point);
  struct Free {
    void operator()(EVP_PKEY* k) const noexcept;
  };
  explicit EcdhKey(EVP_PKEY* k) : pkey_(k) {}
  std::unique_ptr<EVP_PKEY, Free> pkey_;
};

// A message inside a sealed channel.
using RelayedMessage = std::variant<RecvText, RecvBinary>;

[[nodiscard]] qm::base::Result<E2eSession> e2e_accept(const BoxKey& box_key, std::string_view box_id,
                                                      std::string_view hello);
// The same with the box's key and nonce given, so that a known answer can be reproduced.
[[nodiscard]] qm::base::Result<E2eSession> e2e_accept_with(const BoxKey& box_key, std::string_view box_id,
                                                           std::string_view hello, const EcdhKey& box_ephemeral,
                                                           std::string_view box_nonce);
[[nodiscard]] qm::base::Result<RelayedMessage> open_relayed_frame(FrameCipher& cipher, std::string_view message);
std::string seal_relayed_frame(FrameCipher& cipher, const OutMessage& message);

std::string e2e_transcript(std::string_view box_id, std::string_view client_point, std::string_view client_nonce,
                           std::string_view box_point, std::string_view box_nonce);
// The client-to-box key, then the box-to-client key.
std::pair<std::string, std::string> e2e_derive_keys(std::string_view shared, std::string_view client_nonce,
                                                    std::string_view box_nonce);
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);
// The 32-byte X coordinate of the shared point.
[[nodiscard]] qm::base::Result<std::string> ecdh_p256(const EcdhKey& key, std::string_view peer_point);
std::string ephemeral_public_key(const EcdhKey& key);
std::string frame_aad(std::uint8_t direction, std::uint64_t counter);
// Counter (8 bytes) + ciphertext + tag; advances the counter.
std::string seal_frame(FrameCipher& cipher, std::string_view plaintext);
// The bytes after the type byte; advances the counter only when the frame opens.
[[nodiscard]] qm::base::Result<std::string> open_frame(FrameCipher& cipher, std::string_view bytes);

}  // namespace qm::hub
