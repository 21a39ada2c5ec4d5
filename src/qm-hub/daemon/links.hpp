#pragma once
// The optional links of start-up that the daemon asks outside programs for: the tailnet
// publication (Tailscale) and the chat channels' tokens (secret references). None of them ever
// ends start-up; each ends as a link status.

#include <cstdint>
#include <memory>
#include <optional>

#include "qm-base/link.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/net/tailnet.hpp"

namespace qm::hub {

class Conversations;

// Before the listener: Tailscale's status when the tailnet setting is on and it runs with a name;
// otherwise nothing, and the link status says why.
std::optional<TailnetStatus> ask_tailnet(Hub& hub, const config::HubSettings& settings);

// The tailnet publication as a link: its dial publishes `port` (the tailnet's own listener) with
// `status`, a cut withdraws it, a restore publishes again. It dials once each time (Tailscale is
// asked again only by a restore), and writes "tailnet" and "tailnet_url".
std::shared_ptr<qm::base::Link> tailnet_link(std::weak_ptr<Hub> hub, std::uint16_t port, TailnetStatus status);

// The Telegram channel as a link that dials once, at its start: the token resolved, voice notes
// prepared, the channel started; a failure leaves "off: {}" as its status. Its stop asks the
// channel's threads to end.
std::shared_ptr<qm::base::Link> telegram_link(std::weak_ptr<Conversations> conversations, qm::config::Settings settings,
                                              qm::config::Paths paths);

class Conversations;
struct SlackChannel;
// The Slack channel when it is on and both its tokens resolve and Slack takes the bot token;
// otherwise nothing, and the link status "slack" says why.
std::shared_ptr<SlackChannel> start_slack_channel(const std::shared_ptr<Conversations>& conversations,
                                                  const config::HubSettings& settings);

}  // namespace qm::hub
