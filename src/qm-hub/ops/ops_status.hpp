#pragma once
// The two read-only pictures of the hub as a whole: status, and the snapshot a client asks for
// after connecting.

#include "qm-proto/results.hpp"

namespace qm::hub {

class Hub;
class OperationRegistry;

qm::proto::StatusResult op_status(Hub& hub);
qm::proto::SnapshotResult op_snapshot(Hub& hub);

// status and snapshot, under the read scope.
void add_status_operations(OperationRegistry& ops);

}  // namespace qm::hub
