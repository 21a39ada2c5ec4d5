#pragma once
// The open one-time pairing codes. Only a digest of each code is kept, and a claim compares
// digests in constant time against every open code of its kind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

struct PairingCodeKind {
  enum class Type { device, app, chat };
  Type type = Type::device;
  std::string channel;  // chat codes only

  static PairingCodeKind device() { return {Type::device, {}}; }
  static PairingCodeKind app() { return {Type::app, {}}; }
  static PairingCodeKind chat(std::string channel) { return {Type::chat, std::move(channel)}; }

  // "device", "app" or "chat:{channel}".
  std::string label() const;
  bool operator==(const PairingCodeKind& o) const {
    return type == o.type && (type != Type::chat || channel == o.channel);
  }
};

struct IssuedCode {
  std::string code;  // as shown, with its dashes
  int64_t expires = 0;
};

struct ClaimedCode {
  std::vector<std::string> scopes;
  PairingCodeKind kind;
};

// SHA-256 of "qm-hub pair\n{label}\n{code}" with the code reduced to its ASCII letters and
// digits in upper case, so dashes, blanks and case do not matter.
std::string pairing_code_digest(const PairingCodeKind& kind, std::string_view code);

class PairingCodes {
 public:
  PairingCodes() = default;
  PairingCodes(const PairingCodes&) = delete;
  PairingCodes& operator=(const PairingCodes&) = delete;

  // A fifth open code of one kind withdraws the oldest of them. Times in milliseconds.
  IssuedCode issue(const PairingCodeKind& kind, std::vector<std::string> scopes, int64_t now);
  // The matching code is spent; a chat code also withdraws the open codes of its kind made before it.
  std::optional<ClaimedCode> claim(const PairingCodeKind& kind, std::string_view typed, int64_t now);
  void clear();
  std::size_t open_count(int64_t now);

 private:
  struct Entry {
    std::vector<std::string> scopes;
    PairingCodeKind kind;
    std::string digest;
    int64_t expires = 0;
  };
  void drop_expired(int64_t now) QM_REQUIRES(mu_);

  OrderedMutex mu_{LockRank::pairing_codes, "pairing codes"};
  std::vector<Entry> entries_ QM_GUARDED_BY(mu_);  // oldest first
};

}  // namespace qm::hub
