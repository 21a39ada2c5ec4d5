#pragma once
// The HTTP routes that answer from the hub's state: /v1/info and POST /v1/pair.

#include "qm-hub/net/http_server.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;

inline constexpr std::uint64_t kMaxPairBody = 16384;

// Who the hub is and how accounts work here; readable by anyone who passes the Host check.
qm::proto::Value info_json(const Hub& hub);

void serve_info(Hub& hub, int fd, const RequestHead& head);
void serve_pair(Hub& hub, int fd, const RequestHead& head);

}  // namespace qm::hub
