/*
 * Counts the open conversations and inserts under one lock, answering full with that count at
 * `most` or above, failed with the store's text, or inserted.
 */
#include "qm-hub/conversations/conversation_creation.hpp"

namespace qm::hub {

Admission ConversationCreation::insert_within(const StoredConversation& conversation, uint32_t most) {
  OrderedLock lock(mu_);
  const uint64_t open = store_.list_conversations(false).size();
  // With `most` 0 every creation is refused; with `most` 10 and 10 open, the answer is full with
  // open 10.
  if (open >= most) return {Admission::Kind::full, open, {}};
  if (auto stored = store_.insert_conversation(conversation); !stored)
    return {Admission::Kind::failed, open, stored.error()};
  return {Admission::Kind::inserted, open, {}};
}

}  // namespace qm::hub
