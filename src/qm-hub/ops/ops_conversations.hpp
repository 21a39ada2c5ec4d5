#pragma once
// The conversation operations: a new conversation, a new target for one, closing one; and the
// small helpers the chat commands share with them.

#include <cstdint>
#include <optional>
#include <string>

#include "qm-base/expected.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

// Succeeds when the terminal application lists a tab with this id; the listing's own failure
// comes back unchanged, else not_found "no pane {}".
[[nodiscard]] qm::base::expected<void, OpError> ensure_pane_exists(Hub& hub, uint64_t pane);

[[nodiscard]] OpResult op_conversation_new(Hub& hub, const Caller& caller, const qm::proto::Value& args);
OpResult op_conversation_bind(Hub& hub, const Caller& caller, const qm::proto::Value& args);
[[nodiscard]] OpResult op_conversation_close(Hub& hub, const Caller& caller, const std::string& id);

// One conversation in a chat's list: "> " for the chat's current one, else two blanks, then
// "{id} · {title} · {State}".
// Idle, Working, Waiting or Closed: the state as replies to people write it.
std::string_view conversation_state_word(qm::proto::ConversationState state);
std::string conversation_list_line(const qm::proto::ConversationInfo& conversation,
                                   const std::optional<std::string>& current);

// conversation.new, conversation.bind and conversation.close, under the chat scope.
void add_conversation_operations(OperationRegistry& ops);

}  // namespace qm::hub
