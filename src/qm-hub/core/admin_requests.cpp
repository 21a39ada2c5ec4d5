/*
 * Answers an admin request. Shutdown marks the hub as stopping and replies ok, and Ping replies
 * ok. Every other kind of request gets only the error text. The peer's process id is not looked
 * at.
 */
#include "qm-hub/core/admin_requests.hpp"

#include <variant>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

qm::proto::Response handle_admin_request(Hub& hub, const qm::proto::AdminRequest& request,
                                         std::optional<std::uint32_t>) {
  qm::proto::Response reply;
  if (std::holds_alternative<qm::proto::admin::Shutdown>(request)) {
    hub.set_stopping();
    reply.ok = true;
  } else if (std::holds_alternative<qm::proto::admin::Ping>(request)) {
    reply.ok = true;
  } else {
    reply.error = "this request is not served yet";
  }
  return reply;
}

}  // namespace qm::hub
