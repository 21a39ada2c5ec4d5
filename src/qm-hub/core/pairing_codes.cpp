/*
 * Issues and claims one-time pairing codes, keeping for each open code only a salted digest with
 * its scopes, kind and expiry. Issuing draws a random code, shows it in dash-separated groups and
 * stores the digest of the undashed code. Claiming digests the typed text the same way, so dashes
 * and case drop out, and compares it against every open code of the kind. Both paths first purge
 * expired entries under the one mutex, and a claimed entry is removed so it works once.
 */
#include "qm-hub/core/pairing_codes.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "qm-hub/util/encoding.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {

namespace {

constexpr std::size_t kMaxOpenPerKind = 4;

struct Shape {
  std::size_t length;
  std::size_t group;
  int64_t valid_ms;
};

// Length, group size and lifetime per kind; an out-of-range enum value falls back to the device
// shape below.
Shape shape_of(const PairingCodeKind& kind) {
  switch (kind.type) {
    case PairingCodeKind::Type::device:
      return {8, 4, 300000};
    case PairingCodeKind::Type::app:
      return {16, 4, 300000};
    case PairingCodeKind::Type::chat:
      return {6, 3, 600000};
  }
  return {8, 4, 300000};
}

// Keeps ASCII letters and digits only, upper-cased: "abcd-EFGH" and "ABCDEFGH" normalise alike.
std::string normalise(std::string_view code) {
  std::string out;
  for (char ch : code) {
    if (ch >= 'a' && ch <= 'z')
      out += static_cast<char>(ch - 'a' + 'A');
    else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
      out += ch;
  }
  return out;
}

}  // namespace

std::string PairingCodeKind::label() const {
  switch (type) {
    case Type::device:
      return "device";
    case Type::app:
      return "app";
    case Type::chat:
      return "chat:" + channel;
  }
  return "device";
}

std::string pairing_code_digest(const PairingCodeKind& kind, std::string_view code) {
  // The kind's label is hashed in, so a code issued for one kind or chat channel never matches a
  // claim for another.
  return sha256_bytes("qm-hub pair\n" + kind.label() + "\n" + normalise(code));
}

void PairingCodes::drop_expired(int64_t now) {
  std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });
}

IssuedCode PairingCodes::issue(const PairingCodeKind& kind, std::vector<std::string> scopes, int64_t now) {
  Shape shape = shape_of(kind);
  std::string raw = random_code(shape.length);
  std::string shown;
  // Groups the raw code for display: length 8, group 4 gives "XXXX-XXXX"; a chat code of 6 in 3s
  // gives "XXX-XXX".
  for (std::size_t i = 0; i < raw.size(); i += shape.group) {
    if (i) shown += '-';
    shown += raw.substr(i, shape.group);
  }
  Entry entry{std::move(scopes), kind, pairing_code_digest(kind, raw), now + shape.valid_ms};

  OrderedLock lock(mu_);
  drop_expired(now);
  // With four open codes of this kind, the first of them in the vector, the oldest, is erased
  // until there is room, so the new one is at most the fourth.
  while (true) {
    std::size_t same = 0;
    for (const auto& e : entries_) same += e.kind == kind;
    if (same < kMaxOpenPerKind) break;
    auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.kind == kind; });
    entries_.erase(oldest);
  }
  // Read before the move, which leaves `entry` unusable.
  int64_t expires = entry.expires;
  entries_.push_back(std::move(entry));
  return {shown, expires};
}

std::optional<ClaimedCode> PairingCodes::claim(const PairingCodeKind& kind, std::string_view typed, int64_t now) {
  std::string digest = pairing_code_digest(kind, typed);
  OrderedLock lock(mu_);
  drop_expired(now);
  // Every entry of the kind is compared in full: the work does not show where, or whether, the
  // code matched.
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!(entries_[i].kind == kind)) continue;
    // No break on a match, so every entry of the kind is compared whatever the outcome.
    if (CRYPTO_memcmp(entries_[i].digest.data(), digest.data(), digest.size()) == 0) match = i;
  }
  if (!match) return std::nullopt;
  ClaimedCode out{std::move(entries_[*match].scopes), entries_[*match].kind};
  auto used = entries_.begin() + static_cast<std::ptrdiff_t>(*match);
  // A chat code used withdraws the chat codes made before it: the owner has moved on from them,
  // and each one left open is one more that a guess can hit.
  if (kind.type == PairingCodeKind::Type::chat) {
    const auto older = std::remove_if(entries_.begin(), used, [&](const Entry& e) { return e.kind == kind; });
    // erase returns the new position of the used entry, which shifted down by the number removed;
    // the old iterator would be invalid.
    used = entries_.erase(older, used);
  }
  entries_.erase(used);
  return out;
}

void PairingCodes::clear() {
  OrderedLock lock(mu_);
  entries_.clear();
}

std::size_t PairingCodes::open_count(int64_t now) {
  OrderedLock lock(mu_);
  drop_expired(now);
  return entries_.size();
}

}  // namespace qm::hub
