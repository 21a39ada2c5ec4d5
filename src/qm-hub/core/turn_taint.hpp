#pragma once
// Whether a conversation's current turn has brought outside content in; a conversation with no
// entry reads as untainted. Holds the "turn taint" lock only around its map and calls nothing
// outside while holding it.

#include <string>
#include <unordered_set>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class TurnTaint {
 public:
  TurnTaint() = default;
  TurnTaint(const TurnTaint&) = delete;
  TurnTaint& operator=(const TurnTaint&) = delete;

  bool is_tainted(const std::string& conversation) const {
    OrderedLock lock(mu_);
    return tainted_.contains(conversation);
  }
  // The turn brought outside content in.
  void mark(const std::string& conversation) {
    OrderedLock lock(mu_);
    tainted_.insert(conversation);
  }
  // A new turn starts clean.
  void clear(const std::string& conversation) {
    OrderedLock lock(mu_);
    tainted_.erase(conversation);
  }

 private:
  mutable OrderedMutex mu_{LockRank::hub_table, "turn taint"};
  std::unordered_set<std::string> tainted_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
