#include "qm-hub/daemon/links.hpp"

#include <fmt/format.h>

#include "qm-hub/log/log_writer.hpp"
#include "qm-hub/net/secret_ref.hpp"

namespace qm::hub {

namespace {

constexpr const char* kDaemonTarget = "qm_hub::daemon";

void set_published(Hub& hub, const qm::base::Result<std::string>& published) {
  hub.links().set("tailnet", published ? fmt::format("published at {}", *published)
                                           : fmt::format("not published: {}", published.error()));
}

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

TailnetLink publish_on_tailnet(const std::shared_ptr<Hub>& hub, std::shared_ptr<ListenerHub> routes,
                               const TailnetStatus& status) {
  TailnetLink link;
  auto listener = start_tailnet_listener(std::move(routes), *status.dns_name);
  if (!listener) {
    hub->links().set("tailnet", fmt::format("not published: {}", listener.error()));
    return link;
  }
  link.listener = *listener;
  const std::uint16_t port = listener->port();
  auto published = tailnet_publish(port, status);
  set_published(*hub, published);
  if (!published) return link;
  hub->links().set("tailnet_url", *published);
  link.published = true;
  hub->cut_hooks().on_cut(tailnet_cut_hook(hub));
  hub->cut_hooks().on_uncut(tailnet_uncut_hook(hub, port, status));
  return link;
}

Hook tailnet_cut_hook(std::weak_ptr<Hub> hub) {
  return [hub = std::move(hub)] {
    tailnet_unpublish();
    if (auto h = hub.lock()) h->links().set("tailnet", "not published (remote access is cut)");
  };
}

Hook tailnet_uncut_hook(std::weak_ptr<Hub> hub, std::uint16_t port, TailnetStatus status) {
  return [hub = std::move(hub), port, status = std::move(status)] {
    auto published = tailnet_publish(port, status);
    if (auto h = hub.lock()) set_published(*h, published);
  };
}

void resolve_chat_tokens(Hub& hub, const config::HubSettings& settings) {
  // A resolved token has no channel to go to yet: the channels say they are not built.
  if (settings.telegram.enabled) {
    auto token = resolve_secret(settings.telegram.token_ref);
    std::string error = token ? "this hub was built without the Telegram channel" : token.error();
    if (token) hub_log(HubLogLevel::warn, kDaemonTarget, fmt::format("telegram is off: {}", error));
    hub.links().set("telegram", "off: " + error);
  }
  if (settings.slack.enabled) {
    auto app = resolve_secret(settings.slack.app_token_ref);
    auto bot = app ? resolve_secret(settings.slack.bot_token_ref) : qm::base::Result<std::string>();
    std::string error = !app ? app.error() : !bot ? bot.error() : "this hub was built without the Slack channel";
    if (app && bot) hub_log(HubLogLevel::warn, kDaemonTarget, fmt::format("slack is off: {}", error));
    hub.links().set("slack", "off: " + error);
  }
}

}  // namespace qm::hub
