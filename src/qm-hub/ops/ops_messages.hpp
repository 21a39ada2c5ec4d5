#pragma once
// The operations on running conversations: stop, and message.send into the delivery.

#include <optional>
#include <string>

#include "qm-hub/core/operations.hpp"
#include "qm-hub/ops/message_delivery.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

// Tells the conversation's worker (none given: every running worker) to stop, expires the
// approvals that waited on it (none given: every pending approval) and leaves it idle. Never fails.
qm::proto::StopResult op_stop(Hub& hub, const Caller& caller, const std::optional<std::string>& conversation);

// Reads the message, counts it against its sender's limit and hands it to `deliver`.
[[nodiscard]] OpResult op_message_send(Hub& hub, const Caller& caller, const qm::proto::Value& args,
                                       const MessageDelivery& deliver);

// stop, and message.send when a delivery is given; both under the chat scope.
void add_message_operations(OperationRegistry& ops, MessageDelivery deliver);

}  // namespace qm::hub
