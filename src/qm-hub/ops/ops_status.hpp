#pragma once
// The two read-only pictures of the hub as a whole: status, and the snapshot a client asks for
// after connecting.

#include <memory>

#include "qm-proto/results.hpp"

namespace qm::hub {

class Conversations;
class OperationRegistry;

qm::proto::StatusResult op_status(Conversations& conversations);
qm::proto::SnapshotResult op_snapshot(Conversations& conversations);

// status and snapshot, under the read scope.
void add_status_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations);

}  // namespace qm::hub
