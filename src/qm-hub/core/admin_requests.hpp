#pragma once
// The requests of the admin socket, answered against the running hub.

#include <cstdint>
#include <optional>

#include "qm-proto/admin_protocol.hpp"

namespace qm::hub {

class Hub;

qm::proto::Response handle_admin_request(Hub& hub, const qm::proto::AdminRequest& request,
                                         std::optional<std::uint32_t> peer_pid);

}  // namespace qm::hub
