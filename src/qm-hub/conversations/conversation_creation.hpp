#pragma once
// Admits a new conversation only while fewer than the most allowed are open. The count of open
// conversations and the insert run under one lock, so two creations at the limit cannot both pass.
// Holds the "conversation creation" lock around the store's count and insert only, and calls
// nothing else while holding it.

#include <cstdint>
#include <string>

#include "qm-hub/store/store.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

struct Admission {
  enum class Kind { inserted, full, failed };
  Kind kind = Kind::inserted;
  uint64_t open = 0;   // full: the conversations open now
  std::string error;   // failed: the store's text
};

class ConversationCreation {
 public:
  explicit ConversationCreation(Store& store) : store_(store) {}
  ConversationCreation(const ConversationCreation&) = delete;
  ConversationCreation& operator=(const ConversationCreation&) = delete;

  // Stores the conversation when fewer than `most` conversations are open.
  Admission insert_within(const StoredConversation& conversation, uint32_t most);

 private:
  Store& store_;  // the hub's, which outlives this table
  OrderedMutex mu_{LockRank::conversation_creation, "conversation creation"};
};

}  // namespace qm::hub
