#include "qm-hub/daemon/listener_adapter.hpp"

#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/session_loop.hpp"
#include "qm-hub/routes/hub_routes.hpp"

namespace qm::hub {

config::HubSettings HubListener::hub_settings() const { return hub_->settings(); }

void HubListener::serve_info(int fd, const RequestHead& head) { qm::hub::serve_info(*hub_, fd, head); }

void HubListener::serve_pair(int fd, const RequestHead& head) { qm::hub::serve_pair(*hub_, fd, head); }

void HubListener::serve_file(int fd, const RequestHead&, std::string_view) {
  // No file tickets are handed out by this hub, so none is known.
  write_text_response(fd, 403, "no such ticket");
}

void HubListener::client_session(std::unique_ptr<ClientTransport> transport, proto::Via via,
                                 std::optional<std::string> tailnet_login) {
  run_client_session(*hub_, *ops_, *transport, via, std::move(tailnet_login));
}

}  // namespace qm::hub
