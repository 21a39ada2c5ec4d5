#pragma once
// The box's long-lived ECDSA P-256 identity key, kept in box.key as an unencrypted PKCS#8
// document. Only read after start-up; signing needs no lock.

#include <memory>
#include <string>

#include "qm-base/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace qm::hub {

class BoxKey {
 public:
  BoxKey(const BoxKey&) = delete;
  BoxKey& operator=(const BoxKey&) = delete;
  BoxKey(BoxKey&&) noexcept = default;
  BoxKey& operator=(BoxKey&&) noexcept = default;
  ~BoxKey();

  // The 65-byte uncompressed point: 0x04, X, Y.
  std::string public_key() const { return public_; }
  // The PKCS#8 document as read or generated.
  const std::string& pkcs8() const { return pkcs8_; }
  // 64 bytes, r then s, over the SHA-256 of the message; each call draws a fresh nonce.
  std::string sign(std::string_view message) const;

 private:
  friend qm::base::Result<BoxKey> parse_box_key(std::string_view pkcs8);
  BoxKey() = default;
  struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept;
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey_;
  std::string pkcs8_;
  std::string public_;
};

// "not a P-256 key: {reason}" for anything but an unencrypted PKCS#8 P-256 key whose public
// point is present and belongs to its private scalar.
[[nodiscard]] qm::base::Result<BoxKey> parse_box_key(std::string_view pkcs8);
BoxKey generate_box_key();
// Reads box.key, or creates it (mode 0600) when it does not exist. A damaged file is never
// replaced: its error is returned as "{path}: {error}".
[[nodiscard]] qm::base::Result<BoxKey> load_or_create_box_key(const std::string& path);

// base32 of the first 10 bytes of the SHA-256 of the public point: 16 characters.
std::string box_id_of(std::string_view public_key);

}  // namespace qm::hub
