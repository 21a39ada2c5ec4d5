#pragma once
// The optional links of start-up that the daemon asks outside programs for: the tailnet
// publication (Tailscale) and the chat channels' tokens (secret references). None of them ever
// ends start-up; each ends as a link status.

#include <cstdint>
#include <memory>
#include <optional>

#include "qm-config/settings.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-hub/net/tailnet.hpp"

namespace qm::hub {

// Before the listener: Tailscale's status when the tailnet setting is on and it runs with a name;
// otherwise nothing, and the link status says why.
std::optional<TailnetStatus> ask_tailnet(Hub& hub, const config::HubSettings& settings);

struct TailnetLink {
  std::optional<HttpListener> listener;  // the tailnet's own listener, once started
  bool published = false;
};

// After the listener and the admin socket: starts the tailnet's listener, publishes its port and
// registers the cut hooks.
TailnetLink publish_on_tailnet(const std::shared_ptr<Hub>& hub, std::shared_ptr<ListenerHub> routes,
                               const TailnetStatus& status);

// Hold the hub weakly: the hub keeps its hooks.
Hook tailnet_cut_hook(std::weak_ptr<Hub> hub);
Hook tailnet_uncut_hook(std::weak_ptr<Hub> hub, std::uint16_t port, TailnetStatus status);

// The chat channels' tokens: a reference that cannot be resolved switches its channel off.
void resolve_chat_tokens(Hub& hub, const config::HubSettings& settings);

}  // namespace qm::hub
