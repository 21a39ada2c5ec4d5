/*
 * Registers the built-in operations, which here are the listing operations.
 */
#include "qm-hub/core/builtin_operations.hpp"

namespace qm::hub {

void add_builtin_operations(OperationRegistry& ops) { add_listing_operations(ops); }

}  // namespace qm::hub
