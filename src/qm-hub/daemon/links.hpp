#pragma once
// The tailnet publication (Tailscale), an optional link of start-up: it never ends start-up, its
// failures end as its link status. The chat channels' links are built beside their own code.

#include <cstdint>
#include <memory>
#include <optional>

#include "qm-base/link.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/net/tailnet.hpp"

namespace qm::hub {

// Before the listener: Tailscale's status when the tailnet setting is on and it runs with a name;
// otherwise nothing, and the link status says why.
std::optional<TailnetStatus> ask_tailnet(Hub& hub, const config::HubSettings& settings);

// The tailnet publication as a link: its dial publishes `port` (the tailnet's own listener) with
// `status`, a cut withdraws it, a restore publishes again. It dials once each time (Tailscale is
// asked again only by a restore), and writes "tailnet" and "tailnet_url".
std::shared_ptr<qm::base::Link> tailnet_link(std::weak_ptr<Hub> hub, std::uint16_t port, TailnetStatus status);

}  // namespace qm::hub
