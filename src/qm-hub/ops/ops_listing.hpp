#pragma once
// The listings: approval.list and conversation.list.

#include "qm-hub/core/operations.hpp"

namespace qm::hub {

void add_listing_operations(OperationRegistry& ops);

}  // namespace qm::hub
