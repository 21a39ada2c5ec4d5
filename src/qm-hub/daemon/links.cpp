#include "qm-hub/daemon/links.hpp"

#include <fmt/format.h>

#include "qm-hub/channels/slack_start.hpp"
#include "qm-hub/channels/telegram_channel.hpp"
#include "qm-hub/channels/voice.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/cut_hooks.hpp"
#include "qm-hub/log/log_writer.hpp"
#include "qm-hub/net/secret_ref.hpp"

namespace qm::hub {

namespace {

constexpr const char* kDaemonTarget = "qm_hub::daemon";
constexpr std::chrono::seconds kTelegramPollTimeout{50};

}  // namespace

std::optional<TailnetStatus> ask_tailnet(Hub& hub, const config::HubSettings& settings) {
  if (!settings.tailnet.serve) return std::nullopt;
  auto status = tailnet_status();
  if (!status) {
    hub.links().set("tailnet", fmt::format("not available: {}", status.error()));
    return std::nullopt;
  }
  if (status->backend_state != "Running" || !status->dns_name) {
    hub.links().set("tailnet", fmt::format("Tailscale is {}", status->backend_state));
    return std::nullopt;
  }
  return std::move(*status);
}

std::shared_ptr<qm::base::Link> tailnet_link(std::weak_ptr<Hub> hub, std::uint16_t port, TailnetStatus status) {
  qm::base::LinkParts parts;
  parts.name = "tailnet";
  parts.dial = [hub, port, status = std::move(status)](qm::base::LinkDial& dial) -> qm::base::Result<void> {
    auto published = tailnet_publish(port, status);
    if (!published) return qm::base::fail(published.error());
    if (auto h = hub.lock()) h->links().set("tailnet_url", *published);
    dial.up(fmt::format("published at {}", *published));
    return {};
  };
  parts.hang_up = [] { tailnet_unpublish(); };
  parts.status = [hub](std::string text) {
    if (auto h = hub.lock()) h->links().set("tailnet", std::move(text));
  };
  parts.failed = [](const std::string& error) { return fmt::format("not published: {}", error); };
  parts.cut_text = "not published (remote access is cut)";
  return std::make_shared<qm::base::Link>(std::move(parts));
}

std::shared_ptr<qm::base::Link> telegram_link(std::weak_ptr<Conversations> conversations, qm::config::Settings settings,
                                              qm::config::Paths paths) {
  auto handle = std::make_shared<std::unique_ptr<TelegramHandle>>();
  std::weak_ptr<Hub> hub;
  if (auto c = conversations.lock()) hub = c->hub().shared_from_this();
  qm::base::LinkParts parts;
  parts.name = "telegram";
  parts.dial = [conversations, settings = std::move(settings), paths = std::move(paths),
                handle](qm::base::LinkDial& dial) -> qm::base::Result<void> {
    auto c = conversations.lock();
    if (!c) return {};
    const auto& telegram = settings.hub.telegram;
    auto token = resolve_secret(telegram.token_ref);
    if (!token) return qm::base::fail(token.error());
    // Voice notes come only through Telegram: without it there is nothing to transcribe.
    auto voice = start_voice(settings, paths);
    auto started = start_telegram(
        c, TelegramOptions{telegram.api_base, std::move(*token), kTelegramPollTimeout, voice ? *voice : nullptr});
    if (!started) {
      hub_log(HubLogLevel::warn, kDaemonTarget, fmt::format("telegram is off: {}", started.error()));
      return qm::base::fail(started.error());
    }
    *handle = std::move(*started);
    // The channel wrote its status; from here its poller owns it.
    dial.up(c->hub().links().all()["telegram"]);
    return {};
  };
  parts.hang_up = [handle] {
    if (*handle) (*handle)->stop();
  };
  parts.status = [hub](std::string text) {
    if (auto h = hub.lock()) h->links().set("telegram", std::move(text));
  };
  parts.failed = [](const std::string& error) { return "off: " + error; };
  return std::make_shared<qm::base::Link>(std::move(parts));
}

std::shared_ptr<SlackChannel> start_slack_channel(const std::shared_ptr<Conversations>& conversations,
                                                  const config::HubSettings& settings) {
  if (!settings.slack.enabled) return nullptr;
  Hub& hub = conversations->hub();
  auto app = resolve_secret(settings.slack.app_token_ref);
  auto bot = app ? resolve_secret(settings.slack.bot_token_ref) : qm::base::Result<std::string>();
  if (!app || !bot) {
    hub.links().set("slack", "off: " + (!app ? app.error() : bot.error()));
    return nullptr;
  }
  auto started = start_slack(conversations, SlackOptions{settings.slack.api_base, std::move(*app), std::move(*bot),
                                                         settings.slack.team, settings.slack.channels});
  if (!started) {
    hub_log(HubLogLevel::warn, kDaemonTarget, fmt::format("slack is off: {}", started.error()));
    hub.links().set("slack", "off: " + started.error());
    return nullptr;
  }
  add_cut_hooks(hub.cut_hooks(), (*started)->socket);
  return std::move(*started);
}

}  // namespace qm::hub
