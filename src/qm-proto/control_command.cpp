#include "qm-proto/control_command.hpp"

#include "qm-proto/json_engine.hpp"

#include "qm-proto/admin_protocol.hpp"

namespace qm::proto {

std::string serialize_control_command(const ControlCommand& command) { return write_line(command); }

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_UNION_ENTRY_POINTS(qm::proto::ControlCommand)
QM_JSON_ENTRY_POINTS(qm::proto::ControlAction)
QM_JSON_ENTRY_POINTS(qm::proto::OverlayOp)
