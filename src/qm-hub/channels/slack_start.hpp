#pragma once
// The Slack channel's start: the bot token checked with Slack, the workspace checked, then the
// Socket Mode link and the sender's thread.

#include <memory>
#include <stop_token>

#include "qm-base/expected.hpp"
#include "qm-base/link.hpp"
#include "qm-base/task_group.hpp"
#include "qm-hub/channels/slack_api.hpp"
#include "qm-hub/channels/slack_socket.hpp"

namespace qm::hub {

class Conversations;

// What runs of a started channel. `stop` ends both threads and joins them; the flag alone, once
// set, makes both leave within half a second.
struct SlackChannel {
  // Asked at the stop: ends the channel's loops and cuts its calls and pauses short.
  std::stop_source stopping;
  std::shared_ptr<qm::base::Link> socket;
  std::shared_ptr<qm::base::TaskGroup> sender;

  void stop();
};

// Fails with the text the link status "slack" then shows after "off: ".
qm::base::Result<std::shared_ptr<SlackChannel>> start_slack(const std::shared_ptr<Conversations>& conversations,
                                                            SlackOptions options);

}  // namespace qm::hub
