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

// What runs when a chat account's request for trusted mode ends: an allow turns trusted mode on
// for `minutes`; a denial or the expiry changes nothing.
ApprovalContinuation trusted_when_allowed(std::weak_ptr<Hub> hub, Caller caller, std::string conversation,
                                          uint32_t minutes);

// mode.set, under the chat scope.
void add_mode_operations(OperationRegistry& ops);

}  // namespace qm::hub
