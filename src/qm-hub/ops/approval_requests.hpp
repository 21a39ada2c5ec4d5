#pragma once
// A Claude Code worker's request to use a tool, decided by the conversation's mode or put to the
// owner.

#include <string>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/approval_table.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

// Rates the tool use, then allows or refuses it by the conversation's mode, or opens an approval,
// announces it and waits for its outcome (at most the approval lifetime and 10 s more).
ApprovalOutcome handle_approval_request(Conversations& conversations, const std::string& conversation,
                                        const std::string& tool, const qm::proto::Value& input);

// A request refused before it is rated: the call's message shows it as denied.
void refuse_tool_call(Conversations& conversations, const std::string& conversation, const std::string& tool,
                      const qm::proto::Value& input);

}  // namespace qm::hub
