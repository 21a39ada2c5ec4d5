#pragma once
// Every operation a signed-in client can call, in one registry.

#include "qm-hub/core/operations.hpp"
#include "qm-hub/ops/message_delivery.hpp"

namespace qm::hub {

// message.send is registered only when a delivery is given.
void add_builtin_operations(OperationRegistry& ops, MessageDelivery deliver = {});

}  // namespace qm::hub
