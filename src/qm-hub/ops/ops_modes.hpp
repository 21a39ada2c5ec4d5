#pragma once
// mode.set: a conversation's mode changed by its owner, or, for a chat account asking for trusted
// mode, put to the owner's device first (the conversations own both).

#include <memory>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/operations.hpp"

namespace qm::hub {

// mode.set, under the chat scope.
void add_mode_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations);

}  // namespace qm::hub
