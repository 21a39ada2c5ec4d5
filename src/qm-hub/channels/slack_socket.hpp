#pragma once
// The inbound side of the Slack channel: a Socket Mode connection, kept open and dialled again,
// whose envelopes are acknowledged first and then become chat messages, chat commands and
// approval answers. Runs as the link "slack" on its thread "slack-socket".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qm-base/link.hpp"
#include "qm-hub/channels/inbound.hpp"
#include "qm-hub/channels/slack_api.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

// A failed call of Slack's as a link's failure: a refused `token` ("bot token", "app token") stays
// off until the settings change; otherwise Slack's reason with the call and its HTTP status, and
// the pause Slack asked for.
qm::base::LinkFailure slack_failure(const SlackError& error, std::string_view method, std::string_view token);

class Conversations;

// The longest a reply text is in one Slack message.
inline constexpr std::size_t kSlackTextLimit = 3000;
// How long one read or one acknowledgement waits on the socket.
inline constexpr std::chrono::milliseconds kSlackSocketTurn{500};
inline constexpr std::chrono::milliseconds kSlackSocketConnectLimit{15000};

struct SlackSocketParts {
  std::shared_ptr<Conversations> conversations;
  SlackApi api;
  std::shared_ptr<const SlackOptions> options;
  std::string user_id;  // the app's bot user
  std::string team_id;  // the workspace the app is installed in
  // How the link pauses between attempts; a seam for the tests.
  qm::base::LinkWait wait = qm::base::wait_unless_stopped;
  // Run on the dialling thread before the first connection, again after each failure until it
  // passes: fills in the app's identity and starts what needs it; `stop` is the dial's. Empty:
  // nothing to prepare.
  std::function<qm::base::LinkResult(SlackSocketParts&, const std::stop_token& stop)> prepare = {};
};

// Whether an envelope's payload belongs to this hub's workspace; a payload naming none does.
bool is_own_slack_team(const std::string& configured_team, const std::string& team_id, const qm::proto::Value& payload);

// Posts the reply texts of an inbound message, each cut at 3000 characters, escaped.
void slack_reply(const SlackApi& api, const std::string& channel, const std::optional<std::string>& thread_ts,
                 const InboundOutcome& outcome);

// Handles one envelope after its acknowledgement; false when it asks to end the connection.
bool handle_slack_envelope(const SlackSocketParts& parts, const qm::proto::Value& envelope);

// The Socket Mode loop as a link: status "slack", back-off 1 to 30 s, Slack's own pause up to
// 60 s, dialled again at once when an established connection ends; a cut closes the connection
// and the link's stop ends a call in progress.
std::shared_ptr<qm::base::Link> slack_socket_link(SlackSocketParts parts);

}  // namespace qm::hub
