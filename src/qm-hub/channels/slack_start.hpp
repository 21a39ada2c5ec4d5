#pragma once
// The Slack channel's start: the bot token checked with Slack, the workspace checked, then the
// Socket Mode link and the sender's thread. The start is the link's first dial, so a Slack that
// cannot be reached at the hub's start is tried again with the links' back-off.

#include <memory>
#include <stop_token>
#include <string>

#include "qm-base/expected.hpp"
#include "qm-base/link.hpp"
#include "qm-base/task_group.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/channels/slack_api.hpp"
#include "qm-hub/channels/slack_socket.hpp"

namespace qm::hub {

class Conversations;

// Who the bot token says the app is.
struct SlackIdentity {
  std::string user_id;  // the app's bot user
  std::string team_id;  // the workspace it is installed in
  std::string user;     // its name, "the app" when Slack gives none
};

// What runs of the channel: the link "slack" (the token checked, then Socket Mode) and, once the
// token passed, the sender's thread.
struct SlackChannel {
  // Asked at the stop: ends the sender's loop and cuts its calls and pauses short.
  std::stop_source stopping;
  std::shared_ptr<qm::base::Link> socket;
  std::shared_ptr<qm::base::TaskGroup> sender;

  void start() { socket->start(); }
  // Asks the link and the sender to end without waiting for either.
  void request_stop();
  // Ends both and joins them.
  void stop();
};

// auth.test with the bot token, and the workspace held against the one this hub is set to. A
// failure that no answer came for says "cannot reach Slack: {}"; a refused token and another
// workspace hold until the settings change.
[[nodiscard]] qm::base::expected<SlackIdentity, qm::base::LinkFailure> check_slack_identity(
    const SlackApi& api, const SlackOptions& options);

// The channel, not started yet; registered for the cut, which closes its connection.
std::shared_ptr<SlackChannel> slack_channel(const std::shared_ptr<Conversations>& conversations, SlackOptions options);

// The channel of the settings when it is switched on and both its tokens resolve; otherwise
// nothing, and the link status "slack" says why.
std::shared_ptr<SlackChannel> slack_channel_of_settings(const std::shared_ptr<Conversations>& conversations,
                                                        const qm::config::HubSettings& settings);

}  // namespace qm::hub
