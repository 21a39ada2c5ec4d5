#include "qm-hub/channels/telegram_channel.hpp"

#include <sys/file.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/channels/telegram_inbound.hpp"
#include "qm-hub/channels/telegram_poll.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/cut_hooks.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/net/secret_ref.hpp"
#include "qm-hub/util/encoding.hpp"

namespace qm::hub {
namespace {

using qm::base::LinkFailure;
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

constexpr const char* kDaemonTarget = "qm_hub::daemon";
constexpr std::chrono::seconds kTelegramPollTimeout{50};

// What a failed call of the start says, by its cause: no answer, or an answer that is no answer
// at all (a gateway's), is the network; only 401 and 404 say the token is refused, and those
// stand until the settings change.
LinkFailure start_failure(const TelegramError& error) {
  if (error.code == 0 || error.code >= 500) return LinkFailure("cannot reach Telegram: " + error.description);
  if (error.code == 401 || error.code == 404)
    return LinkFailure::lasting("Telegram refused the token: " + error.description);
  std::optional<std::chrono::milliseconds> asked;
  if (error.retry_after) asked = std::chrono::seconds(std::min<uint64_t>(*error.retry_after, 3600));
  return LinkFailure(fmt::format("Telegram answered {}: {}", error.code, error.description), asked);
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

qm::base::expected<std::unique_ptr<TelegramHandle>, LinkFailure> start_telegram(
    const std::shared_ptr<Conversations>& conversations, TelegramOptions options) {
  const std::shared_ptr<Hub> hub = conversations->hub().shared_from_this();
  TelegramApi api;
  api.api_base = options.api_base;
  api.token = options.token;
  api.stop = options.stop;
  api.log = [weak = std::weak_ptr<Hub>(hub)](LogLevel level, std::string_view target, std::string_view text) {
    if (auto h = weak.lock()) h->log(level, target, text);
  };

  auto lock = qm::base::open_lock_file(telegram_lock_path(hub->paths().hub_data_dir(), options.token));
  if (!lock) return qm::base::unexpected(LinkFailure(lock.error()));
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    hub->links().set("telegram", kAnotherPoller);
    return qm::base::unexpected(LinkFailure(std::string(kAnotherPoller) + " token (one poller per token)"));
  }

  auto me = telegram_api_call(api, "getMe", Value(Object{}), kTelegramStartDeadline);
  if (!me) return qm::base::unexpected(start_failure(me.error()));
  const Value* name = me->is_object() ? me->find("username") : nullptr;
  const std::string username = name && name->is_string() ? name->as_string() : "?";

  auto webhook = telegram_api_call(api, "getWebhookInfo", Value(Object{}), kTelegramStartDeadline);
  if (!webhook) return qm::base::unexpected(start_failure(webhook.error()));
  const Value* url = webhook->is_object() ? webhook->find("url") : nullptr;
  if (url && url->is_string() && !url->as_string().empty()) {
    hub->links().set("telegram", "the bot has a webhook set");
    return qm::base::unexpected(LinkFailure(
        "this bot has a webhook set, so Telegram will not deliver to getUpdates. Remove the webhook (deleteWebhook) "
        "or use another bot; the hub will not do it for you"));
  }
  // A menu Telegram does not take changes nothing.
  (void)telegram_api_call(api, "setMyCommands", command_menu(), kTelegramStartDeadline);
  hub->links().set("telegram", "polling as @" + username);

  auto tasks = std::make_unique<qm::base::TaskGroup>("telegram", qm::base::TaskGroupOptions{0, 0, kTelegramJoin});
  auto updates = std::make_shared<TelegramUpdates>(kMostWaitingUpdates);
  auto views = std::make_shared<TailViews>();
  auto handle = std::make_unique<TelegramHandle>(std::move(*lock), std::move(tasks), options.stop);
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
    err = handle->tasks().start("tg-send", [hub, api, views, questions = options.questions](const std::stop_token& stop) {
      TelegramApi sending = api;
      sending.stop = stop;
      ChatFrame frame(hub, telegram_chat(std::move(sending), hub->desk(), views), questions);
      frame.run(stop);
    });
  if (err != 0) {
    handle->stop();
    return qm::base::unexpected(LinkFailure(qm::base::os_error_text(err)));
  }
  return handle;
}

std::shared_ptr<qm::base::Link> telegram_link(const std::shared_ptr<Conversations>& conversations,
                                              qm::config::Settings settings, qm::config::Paths paths) {
  // The running channel, touched by the dialling thread and, once that has ended, by the cut and
  // the stop.
  auto handle = std::make_shared<std::unique_ptr<TelegramHandle>>();
  // Prepared once, with the first token that resolves.
  auto voice = std::make_shared<std::optional<std::shared_ptr<Transcriber>>>();
  // The questions in the owners' chats outlive each run of the channel: a cut ends it.
  auto questions = std::make_shared<PostedQuestions>();
  std::weak_ptr<Conversations> weak_conversations = conversations;
  std::weak_ptr<Hub> weak_hub = conversations->hub().shared_from_this();
  qm::base::LinkParts parts;
  parts.name = "telegram";
  parts.thread = "tg-link";
  parts.dial = [weak_conversations, settings = std::move(settings), paths = std::move(paths), handle, voice,
                questions](qm::base::LinkDial& dial) -> qm::base::LinkResult {
    auto c = weak_conversations.lock();
    if (!c) return {};
    const auto& telegram = settings.hub.telegram;
    auto token = resolve_secret(telegram.token_ref);
    if (!token) return qm::base::unexpected(LinkFailure::lasting(token.error()));
    // Voice notes come only through Telegram: without it there is nothing to transcribe.
    if (!*voice) {
      auto started = start_voice(settings, paths);
      *voice = started ? *started : nullptr;
    }
    auto started = start_telegram(
        c, TelegramOptions{telegram.api_base, std::move(*token), kTelegramPollTimeout, **voice, questions, dial.stop()});
    if (!started) return qm::base::unexpected(std::move(started.error()));
    *handle = std::move(*started);
    // The channel wrote its status; from here its poller owns it.
    dial.up(c->hub().links().all()["telegram"]);
    return {};
  };
  parts.hang_up = [handle] { handle->reset(); };
  parts.status = [weak_hub](std::string text) {
    if (auto h = weak_hub.lock()) h->links().set("telegram", std::move(text));
  };
  parts.failed = [weak_hub](const LinkFailure& failure, std::chrono::milliseconds pause) {
    std::string status = qm::base::retrying_status(failure, pause);
    if (auto h = weak_hub.lock()) h->log(LogLevel::warn, kDaemonTarget, "telegram is off: " + status);
    return status;
  };
  parts.cut_text = "paused while remote access is cut";
  parts.backoff = qm::base::Backoff{std::chrono::seconds(1), kPollLongestBackoff, 2};
  auto link = std::make_shared<qm::base::Link>(std::move(parts));
  Hub& hub = conversations->hub();
  add_cut_hooks(hub.cut_hooks(), link);
  // Cut before its hooks were there: it starts cut.
  if (hub.is_cut()) link->cut();
  return link;
}

}  // namespace qm::hub
