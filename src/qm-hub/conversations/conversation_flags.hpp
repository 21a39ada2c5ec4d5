#pragma once
// A yes-or-no mark per conversation under its own lock; a conversation with no entry reads as no.
// Holds the lock only around its set and calls nothing outside while holding it.

#include <string>
#include <unordered_set>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class ConversationFlags {
 public:
  explicit ConversationFlags(const char* name) : mu_{LockRank::hub_table, name} {}
  ConversationFlags(const ConversationFlags&) = delete;
  ConversationFlags& operator=(const ConversationFlags&) = delete;

  bool is_set(const std::string& conversation) const {
    OrderedLock lock(mu_);
    return set_.contains(conversation);
  }
  void set(const std::string& conversation) {
    OrderedLock lock(mu_);
    set_.insert(conversation);
  }
  void clear(const std::string& conversation) {
    OrderedLock lock(mu_);
    set_.erase(conversation);
  }

 private:
  mutable OrderedMutex mu_;
  std::unordered_set<std::string> set_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
