#pragma once
// Every operation a signed-in client can call, in one registry.

#include "qm-hub/core/operations.hpp"

namespace qm::hub {

void add_builtin_operations(OperationRegistry& ops);

}  // namespace qm::hub
