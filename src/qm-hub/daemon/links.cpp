/*
 * Checks whether Tailscale can publish the hub and builds the link that publishes it. ask_tailnet
 * records in the hub's "tailnet" status why it gives up; tailnet_link wraps publishing and
 * withdrawing in a Link whose dial records the published address.
 */
#include "qm-hub/daemon/links.hpp"

#include <fmt/format.h>

#include "qm-hub/core/hub_links.hpp"

namespace qm::hub {

std::optional<TailnetStatus> ask_tailnet(Hub& hub, const config::HubSettings& settings) {
  if (!settings.tailnet.serve) return std::nullopt;
  auto status = tailnet_status();
  if (!status) {
    hub.links().set("tailnet", fmt::format("not available: {}", status.error()));
    return std::nullopt;
  }
  // A Tailscale that is running but has no DNS name is treated as unusable, and its status then
  // shows only its state.
  if (status->backend_state != "Running" || !status->dns_name) {
    hub.links().set("tailnet", fmt::format("Tailscale is {}", status->backend_state));
    return std::nullopt;
  }
  return std::move(*status);
}

// The hub is held weakly, so the link never keeps it alive; a dial after the hub is gone still
// publishes but records nothing.
std::shared_ptr<qm::base::Link> tailnet_link(std::weak_ptr<Hub> hub, std::uint16_t port, TailnetStatus status) {
  qm::base::LinkParts parts;
  parts.name = "tailnet";
  parts.dial = [hub, port, status = std::move(status)](qm::base::LinkDial& dial) -> qm::base::LinkResult {
    auto published = tailnet_publish(port, status);
    if (!published) return qm::base::unexpected(qm::base::LinkFailure(published.error()));
    if (auto h = hub.lock()) {
      h->links().set("tailnet_url", *published);
      h->links().set_phone_road("tailnet", *published);
    }
    dial.up(fmt::format("published at {}", *published));
    return {};
  };
  // The phone road is cleared before unpublishing, and the unpublish runs even when the hub is
  // already gone.
  parts.hang_up = [hub] {
    if (auto h = hub.lock()) h->links().set_phone_road("tailnet", std::nullopt);
    tailnet_unpublish();
  };
  report_to_hub(parts, hub, "qm_hub::daemon");
  parts.failed = [](const qm::base::LinkFailure& f) { return fmt::format("not published: {}", f.why); };
  parts.cut_text = "not published (remote access is cut)";
  return std::make_shared<qm::base::Link>(std::move(parts));
}

}  // namespace qm::hub
