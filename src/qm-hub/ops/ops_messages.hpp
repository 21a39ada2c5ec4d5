#pragma once
// The operations on running conversations: stop, and message.send.

#include <memory>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/operations.hpp"

namespace qm::hub {

// Reads the message, counts it against its sender's limit, and runs it as a chat command or
// delivers it: {"message", "seq"}, or {"command": true, "reply"} for a chat command.
[[nodiscard]] OpResult op_message_send(Conversations& conversations, const Caller& caller,
                                       const qm::proto::MessageSendArgs& args);

// stop and message.send, both under the chat scope.
void add_message_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations);

}  // namespace qm::hub
