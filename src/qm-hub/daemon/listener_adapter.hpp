/*
 * Adapts a shared hub and operation registry to the listener's interface; both are fixed at
 * construction and held for the adapter's life, so the hub stays alive while the listener serves.
 */
#pragma once
// What the loopback listener sees of the running hub.

#include <memory>

#include "qm-hub/core/operations.hpp"
#include "qm-hub/net/http_server.hpp"

namespace qm::hub {

class HubListener final : public ListenerHub {
 public:
  // The methods dereference both pointers, so neither may be null.
  HubListener(std::shared_ptr<Hub> hub, std::shared_ptr<const OperationRegistry> ops)
      : hub_(std::move(hub)), ops_(std::move(ops)) {}

  config::HubSettings hub_settings() const override;
  RouteTable routes() override;
  void client_session(std::unique_ptr<ClientTransport> transport, proto::Via via,
                      std::optional<std::string> tailnet_login) override;

 private:
  const std::shared_ptr<Hub> hub_;
  const std::shared_ptr<const OperationRegistry> ops_;
};

}  // namespace qm::hub
