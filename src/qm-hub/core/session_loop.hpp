#pragma once
// One client's session on its connection's thread: hello, sign-in or pairing, resume, then
// events, pings and calls until the connection or the hub ends it.

#include <optional>
#include <string>

#include "qm-hub/core/operations.hpp"
#include "qm-hub/util/client_transport.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

class Hub;

// Returns when the session is over; the transport is closed by then.
void run_client_session(Hub& hub, const OperationRegistry& ops, ClientTransport& transport, qm::proto::Via via,
                        std::optional<std::string> tailnet_login);

}  // namespace qm::hub
