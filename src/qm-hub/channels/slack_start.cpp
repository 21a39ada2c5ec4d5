/*
 * Builds the Slack channel from the hub's settings and stops it. slack_channel_of_settings
 * resolves both token references, and slack_channel makes the socket link and a sender task group.
 * The link's prepare step checks the bot token with auth.test, then starts the "slack-send" thread
 * running a ChatFrame over SlackChat. One stop source, stopping, is shared by the API calls and
 * the sender thread, so request_stop ends posts and pauses in progress as well as the threads. The
 * socket link is added to the hub's cut hooks and starts cut when the hub already is.
 */
#include "qm-hub/channels/slack_start.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "qm-base/os_error.hpp"
#include "qm-hub/channels/chat_frame.hpp"
#include "qm-hub/channels/slack_sender.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/cut_hooks.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/net/secret_ref.hpp"

namespace qm::hub {

namespace {

using qm::base::LinkFailure;
using qm::proto::Object;
using qm::proto::Value;

// How long stop() waits for the sender thread to join.
constexpr std::chrono::milliseconds kSenderGrace{5000};
constexpr const char* kSlackStartTarget = "qm_hub::channels::slack";

}  // namespace

// The channel's stop source comes first, so calls and pauses in progress end, then the link and
// the sender are asked; nothing here waits.
void SlackChannel::request_stop() {
  stopping.request_stop();
  if (socket) socket->request_stop();
  if (sender) sender->request_stop();
}

// Waits for the socket link, then for the sender up to kSenderGrace, ignoring whether the join
// finished.
void SlackChannel::stop() {
  request_stop();
  if (socket) socket->stop();
  if (sender) (void)sender->stop_and_join(kSenderGrace);
}

// A missing team_id counts as "". With a team set, the app in "T2" against a setting of "T1" gives
// a lasting failure naming both. A missing user name falls back to "the app".
qm::base::expected<SlackIdentity, LinkFailure> check_slack_identity(const SlackApi& api, const SlackOptions& options) {
  auto identity = slack_api_call(api, "auth.test", api.bot_token, Value(Object{}));
  if (!identity) return qm::base::unexpected(slack_failure(identity.error(), "auth.test", "bot token"));
  SlackIdentity who;
  who.team_id = slack_text(&*identity, "team_id").value_or("");
  if (!options.team.empty() && options.team != who.team_id)
    return qm::base::unexpected(LinkFailure::lasting(
        fmt::format("the app is installed in workspace {}, not the {} this hub is set to", who.team_id, options.team)));
  who.user_id = slack_text(&*identity, "user_id").value_or("");
  who.user = slack_text(&*identity, "user").value_or("the app");
  return who;
}

// Every API copy inherits the stopping token set here.
std::shared_ptr<SlackChannel> slack_channel(const std::shared_ptr<Conversations>& conversations, SlackOptions options) {
  Hub& hub = conversations->hub();
  auto channel = std::make_shared<SlackChannel>();
  SlackApi api = SlackApi::from(options);
  // A post in progress and a rate-limited post's pause end at the stop, so the sender does not
  // hold the stop up.
  api.stop = channel->stopping.get_token();
  channel->sender = std::make_shared<qm::base::TaskGroup>("slack");
  std::weak_ptr<Hub> weak_hub = hub.shared_from_this();
  std::weak_ptr<qm::base::TaskGroup> sender = channel->sender;

  SlackSocketParts parts{conversations, api, std::make_shared<const SlackOptions>(std::move(options)), "", ""};
  // Touched by the dialling thread only; runs until it passes once.
  parts.prepare = [weak_hub, sender](SlackSocketParts& p, const std::stop_token& dialling) -> qm::base::LinkResult {
    auto h = weak_hub.lock();
    auto group = sender.lock();
    if (!h || !group) return {};
    SlackApi asking = p.api;
    asking.stop = dialling;  // a cut or the stop ends the check at once
    auto who = check_slack_identity(asking, *p.options);
    if (!who) return qm::base::unexpected(std::move(who.error()));
    p.user_id = who->user_id;
    p.team_id = who->team_id;
    h->links().set("slack", fmt::format("connecting as {}", who->user));
    // The frame gets p.api, whose stop is the channel's and not the dial's, so a cut does not end
    // posts.
    auto frame = std::make_shared<ChatFrame>(h, slack_chat(p.api));
    const int err = group->start("slack-send", [frame, stopping = p.api.stop](const std::stop_token& stop) {
      // The channel's stop ends the loop as its own thread's does.
      std::stop_source either;
      // Either the thread's own stop or the channel's stop ends frame->run.
      std::stop_callback on_thread(stop, [&] { either.request_stop(); });
      std::stop_callback on_channel(stopping, [&] { either.request_stop(); });
      frame->run(either.get_token());
    });
    // A failed thread start becomes a link failure, so the identity is checked again on the next
    // dial.
    if (err != 0) return qm::base::unexpected(LinkFailure(qm::base::os_error_text(err)));
    return {};
  };
  channel->socket = slack_socket_link(std::move(parts));
  add_cut_hooks(hub.cut_hooks(), channel->socket);
  // Cut before its hooks were there: it starts cut.
  if (hub.is_cut()) channel->socket->cut();
  return channel;
}

std::shared_ptr<SlackChannel> slack_channel_of_settings(const std::shared_ptr<Conversations>& conversations,
                                                        const qm::config::HubSettings& settings) {
  // The bot token is resolved only when the app token is. The first error sets the status "off:
  // ..." and is logged as a warning.
  if (!settings.slack.enabled) return nullptr;
  auto app = resolve_secret(settings.slack.app_token_ref);
  auto bot = app ? resolve_secret(settings.slack.bot_token_ref) : qm::base::Result<std::string>();
  if (!app || !bot) {
    const std::string why = !app ? app.error() : bot.error();
    Hub& hub = conversations->hub();
    hub.links().set("slack", "off: " + why);
    hub.log(LogLevel::warn, kSlackStartTarget, "slack is off: " + why);
    return nullptr;
  }
  return slack_channel(conversations, SlackOptions{settings.slack.api_base, std::move(*app), std::move(*bot),
                                                   settings.slack.team, settings.slack.channels});
}

}  // namespace qm::hub
