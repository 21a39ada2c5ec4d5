#pragma once
// Every operation a signed-in client can call, in one registry.

#include <memory>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/operations.hpp"

namespace qm::hub {

void add_builtin_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations);

}  // namespace qm::hub
