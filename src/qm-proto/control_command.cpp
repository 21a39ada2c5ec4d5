#include "qm-proto/control_command.hpp"

#include "qm-proto/admin_protocol.hpp"

namespace qm::proto {

std::string serialize_control_command(const ControlCommand& command) { return write_line(command); }

}  // namespace qm::proto
