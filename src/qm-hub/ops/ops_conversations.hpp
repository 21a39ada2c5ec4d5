#pragma once
// The conversation operations: a new conversation, a new target for one, closing one; and the
// small helpers the chat commands share with them.

#include <memory>
#include <optional>
#include <string>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

// A target as conversation.bind and the chat's attach command name it: checked, the pane listed.
[[nodiscard]] OpOutcome<qm::proto::ConversationInfo> bind_conversation(Conversations& conversations,
                                                                       const Caller& caller,
                                                                       const qm::proto::ConversationBindArgs& args);

// Idle, Working, Waiting or Closed: the state as replies to people write it.
std::string_view conversation_state_word(qm::proto::ConversationState state);
// One conversation in a chat's list: "> " for the chat's current one, else two blanks, then
// "{id} · {title} · {State}".
std::string conversation_list_line(const qm::proto::ConversationInfo& conversation,
                                   const std::optional<std::string>& current);

// conversation.new, conversation.bind and conversation.close, under the chat scope.
void add_conversation_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations);

}  // namespace qm::hub
