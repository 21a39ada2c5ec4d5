#include "qm-hub/channels/slack_start.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "qm-base/os_error.hpp"
#include "qm-hub/channels/chat_frame.hpp"
#include "qm-hub/channels/slack_sender.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::chrono::milliseconds kSenderGrace{5000};

}  // namespace

void SlackChannel::stop() {
  stopping.request_stop();
  if (socket) socket->stop();
  if (sender) (void)sender->stop_and_join(kSenderGrace);
}

qm::base::Result<std::shared_ptr<SlackChannel>> start_slack(const std::shared_ptr<Conversations>& conversations,
                                                            SlackOptions options) {
  Hub& hub = conversations->hub();
  SlackApi api = SlackApi::from(options);
  auto identity = slack_api_call(api, "auth.test", api.bot_token, Value(Object{}));
  if (!identity) return qm::base::fail(fmt::format("Slack refused the bot token: {}", identity.error().message));
  const std::string team_id = slack_text(&*identity, "team_id").value_or("");
  if (!options.team.empty() && options.team != team_id)
    return qm::base::fail(
        fmt::format("the app is installed in workspace {}, not the {} this hub is set to", team_id, options.team));
  const std::string user_id = slack_text(&*identity, "user_id").value_or("");
  hub.links().set("slack", fmt::format("connecting as {}", slack_text(&*identity, "user").value_or("the app")));

  auto channel = std::make_shared<SlackChannel>();
  // A call in progress and a rate-limited post's pause end at the stop, so neither thread holds
  // the stop up.
  api.stop = channel->stopping.get_token();
  auto shared_options = std::make_shared<const SlackOptions>(std::move(options));
  channel->socket = slack_socket_link(SlackSocketParts{conversations, api, shared_options, user_id, team_id});
  channel->sender = std::make_shared<qm::base::TaskGroup>("slack");
  auto frame = std::make_shared<ChatFrame>(hub.shared_from_this(), slack_chat(api));
  const int err = channel->sender->start(
      "slack-send", [frame, stopping = channel->stopping.get_token()](const std::stop_token& stop) {
        // The channel's stop ends the loop as its own thread's does.
        std::stop_source either;
        std::stop_callback on_thread(stop, [&] { either.request_stop(); });
        std::stop_callback on_channel(stopping, [&] { either.request_stop(); });
        frame->run(either.get_token());
      });
  if (err != 0) return qm::base::fail(qm::base::os_error_text(err));
  channel->socket->start();
  return channel;
}

}  // namespace qm::hub
