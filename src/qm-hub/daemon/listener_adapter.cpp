/*
 * Answers the listener from the held hub: its settings, its routes, and client sessions run with
 * the hub and the operation registry.
 */
#include "qm-hub/daemon/listener_adapter.hpp"

#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/session_loop.hpp"
#include "qm-hub/routes/hub_routes.hpp"

namespace qm::hub {

config::HubSettings HubListener::hub_settings() const { return hub_->settings(); }

RouteTable HubListener::routes() { return hub_routes(hub_); }

void HubListener::client_session(std::unique_ptr<ClientTransport> transport, proto::Via via,
                                 std::optional<std::string> tailnet_login) {
  // The transport is owned by this call and destroyed when it returns.
  run_client_session(*hub_, *ops_, *transport, via, std::move(tailnet_login));
}

}  // namespace qm::hub
