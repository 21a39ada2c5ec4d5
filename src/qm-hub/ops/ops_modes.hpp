#pragma once
// mode.set: a conversation's mode changed by its owner, or, for a chat account asking for trusted
// mode, put to the owner's device first.

#include <cstdint>
#include <memory>
#include <string>

#include "qm-hub/core/approval_table.hpp"
#include "qm-hub/core/operations.hpp"

namespace qm::hub {

[[nodiscard]] OpResult op_mode_set(Hub& hub, const Caller& caller, const qm::proto::Value& args);

// The body of a "hub-mode-wait" thread: waits at most the approval lifetime and 5 s more for the
// answer to a chat account's request, and turns trusted mode on when it was allowed.
void wait_trusted_approval(const std::shared_ptr<Hub>& hub, const Caller& caller, const std::string& conversation,
                           uint32_t minutes, OutcomeReceiver& answer);

// mode.set, under the chat scope.
void add_mode_operations(OperationRegistry& ops);

}  // namespace qm::hub
