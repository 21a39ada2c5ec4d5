#include "qm-hub/channels/telegram_channel.hpp"

#include <sys/file.h>

#include <utility>

#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/channels/telegram_inbound.hpp"
#include "qm-hub/channels/telegram_poll.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/encoding.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

// How often the handler looks for a stop while no update comes.
constexpr std::chrono::milliseconds kHandleWait{250};
// Each thread ends within a wait once asked: the poller's long poll is cut short.
constexpr std::chrono::milliseconds kTelegramJoin{1000};

constexpr std::pair<const char*, const char*> kCommandMenu[] = {
    {"new", "start a conversation"}, {"list", "open conversations"},   {"to", "switch conversation"},
    {"status", "what is going on"},  {"tail", "a pane's screen"},      {"mode", "watch, ask or trusted"},
    {"stop", "stop what is running"},
};

Value command_menu() {
  Value::Array commands;
  for (const auto& [command, description] : kCommandMenu)
    commands.emplace_back(Object{{"command", command}, {"description", description}});
  return Value(Object{{"commands", Value(std::move(commands))}});
}

void handle_updates(const TelegramContext& ctx, TelegramUpdates& updates, const std::stop_token& stop) {
  for (;;) {
    auto update = updates.receive(qm::base::Deadline::after(kHandleWait));
    if (stop.stop_requested()) return;
    if (!update) {
      if (updates.closed()) return;  // closed and drained
      continue;
    }
    telegram_handle_update(ctx, *update);
  }
}

}  // namespace

std::string telegram_lock_path(const std::string& data_dir, const std::string& token) {
  return qm::base::join_path(data_dir, "telegram-" + sha256_hex(token).substr(0, 12) + ".lock");
}

qm::base::expected<std::unique_ptr<TelegramHandle>, std::string> start_telegram(
    const std::shared_ptr<Conversations>& conversations, TelegramOptions options) {
  const std::shared_ptr<Hub> hub = conversations->hub().shared_from_this();
  TelegramApi api;
  api.api_base = options.api_base;
  api.token = options.token;
  api.log = [weak = std::weak_ptr<Hub>(hub)](LogLevel level, std::string_view target, std::string_view text) {
    if (auto h = weak.lock()) h->log(level, target, text);
  };

  auto lock = qm::base::open_lock_file(telegram_lock_path(hub->paths().hub_data_dir(), options.token));
  if (!lock) return qm::base::unexpected(lock.error());
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    hub->links().set("telegram", kAnotherPoller);
    return qm::base::unexpected(std::string(kAnotherPoller) + " token (one poller per token)");
  }

  auto me = telegram_api_call(api, "getMe", Value(Object{}), kTelegramStartDeadline);
  if (!me) return qm::base::unexpected("Telegram refused the token: " + me.error().description);
  const Value* name = me->is_object() ? me->find("username") : nullptr;
  const std::string username = name && name->is_string() ? name->as_string() : "?";

  auto webhook = telegram_api_call(api, "getWebhookInfo", Value(Object{}), kTelegramStartDeadline);
  if (!webhook) return qm::base::unexpected(webhook.error().description);
  const Value* url = webhook->is_object() ? webhook->find("url") : nullptr;
  if (url && url->is_string() && !url->as_string().empty()) {
    hub->links().set("telegram", "the bot has a webhook set");
    return qm::base::unexpected(std::string(
        "this bot has a webhook set, so Telegram will not deliver to getUpdates. Remove the webhook (deleteWebhook) "
        "or use another bot; the hub will not do it for you"));
  }
  // A menu Telegram does not take changes nothing.
  (void)telegram_api_call(api, "setMyCommands", command_menu(), kTelegramStartDeadline);
  hub->links().set("telegram", "polling as @" + username);

  auto tasks = std::make_unique<qm::base::TaskGroup>("telegram", qm::base::TaskGroupOptions{0, 0, kTelegramJoin});
  auto updates = std::make_shared<TelegramUpdates>(kMostWaitingUpdates);
  auto views = std::make_shared<TailViews>();
  auto handle = std::make_unique<TelegramHandle>(std::move(*lock), std::move(tasks));
  const auto poll_timeout = options.poll_timeout;
  int err = handle->tasks().start("tg-poll", [hub, api, updates, poll_timeout](const std::stop_token& stop) {
    telegram_poll_loop(*hub, api, stop, poll_timeout, *updates);
    updates->close();
  });
  if (err == 0)
    err = handle->tasks().start(
        "tg-handle", [ctx = TelegramContext{conversations, api, views, options.transcriber}, updates](
                         const std::stop_token& stop) mutable {
          ctx.api.stop = stop;
          handle_updates(ctx, *updates, stop);
        });
  if (err == 0)
    err = handle->tasks().start("tg-send", [hub, api, views](const std::stop_token& stop) {
      TelegramApi sending = api;
      sending.stop = stop;
      ChatFrame frame(hub, telegram_chat(std::move(sending), hub->desk(), views));
      frame.run(stop);
    });
  if (err != 0) {
    handle->stop();
    return qm::base::unexpected(qm::base::os_error_text(err));
  }
  return handle;
}

}  // namespace qm::hub
