#pragma once
// The HTTP routes that answer from the hub's state: /v1/info and POST /v1/pair.

#include "qm-hub/net/http_server.hpp"

namespace qm::hub {

class Hub;

void serve_info(Hub& hub, int fd, const RequestHead& head);
void serve_pair(Hub& hub, int fd, const RequestHead& head);

}  // namespace qm::hub
