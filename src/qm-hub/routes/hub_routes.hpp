#pragma once
// The HTTP routes that answer from the hub's state: /v1/info, POST /v1/pair and /v1/files/.

#include <memory>

#include "qm-hub/net/http_server.hpp"
#include "qm-hub/routes/file_transfer.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

inline constexpr std::uint64_t kMaxPairBody = 16384;

// Who the hub is and how accounts work here; readable by anyone who passes the Host check.
qm::proto::InfoResult info_result(const Hub& hub);

void serve_info(Hub& hub, int fd, const RequestHead& head);
void serve_pair(Hub& hub, int fd, const RequestHead& head);

// The routes above, plus the file tickets' route, for the listener's table.
RouteTable hub_routes(std::shared_ptr<Hub> hub, UploadTimes upload_times = {}, TransferLimits transfer_limits = {});

}  // namespace qm::hub
