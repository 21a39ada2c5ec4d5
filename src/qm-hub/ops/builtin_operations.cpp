#include "qm-hub/ops/builtin_operations.hpp"

#include "qm-hub/ops/ops_devices.hpp"
#include "qm-hub/ops/ops_listing.hpp"
#include "qm-hub/ops/ops_reads.hpp"
#include "qm-hub/ops/ops_status.hpp"

namespace qm::hub {

void add_builtin_operations(OperationRegistry& ops) {
  add_listing_operations(ops);
  add_status_operations(ops);
  add_read_operations(ops);
  add_device_operations(ops);
}

}  // namespace qm::hub
