#pragma once
// Whether a conversation's current turn has brought outside content in; a conversation with no
// entry reads as untainted.

#include <string>

#include "qm-hub/conversations/conversation_flags.hpp"

namespace qm::hub {

class TurnTaint : private ConversationFlags {
 public:
  TurnTaint() : ConversationFlags("turn taint") {}

  bool is_tainted(const std::string& conversation) const { return is_set(conversation); }
  // The turn brought outside content in.
  void mark(const std::string& conversation) { set(conversation); }
  // A new turn starts clean.
  using ConversationFlags::clear;
};

}  // namespace qm::hub
