/*
 * Starts the Telegram channel and wraps it in a link that dials it again after failures.
 * start_telegram takes an exclusive non-blocking flock on a per-token lock file, checks the token
 * with getMe, and refuses a bot that has a webhook. It then publishes the command menu, reports
 * the link up, and starts three threads sharing a bounded update queue and the tail views: the
 * poller fills the queue and closes it on ending, the handler drains it, and the sender runs a
 * ChatFrame. telegram_link's dial resolves the token on every try and keeps the running handle in
 * state shared with hang_up, which drops it.
 */
#include "qm-hub/channels/telegram_channel.hpp"

#include <sys/file.h>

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
#include "qm-hub/core/hub_links.hpp"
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

// Published through setMyCommands at each start, as one command and description pair per entry.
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
constexpr const char* kVoiceTarget = "qm_hub::channels::voice";
constexpr std::chrono::seconds kTelegramPollTimeout{50};

// Wakes at least every 250 ms to see the stop. Updates still queued when the stop comes are not
// handled, but after a plain close the queue is drained first.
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

// The hub's transcriber, or none; either way the "voice" status and the log say which and why.
std::shared_ptr<Transcriber> start_hub_voice(Hub& hub, const qm::config::Settings& settings,
                                             const qm::config::Paths& paths) {
  // The watch holds only a weak hub, so a transcriber that outlives the hub reports to nothing.
  std::weak_ptr<Hub> weak = hub.shared_from_this();
  auto watch = [weak](const std::optional<std::string>& failure) {
    auto h = weak.lock();
    if (!h) return;
    if (!failure) {
      h->links().set("voice", fmt::format("ready; the last note was read at {}",
                                          qm::base::status_time(std::chrono::system_clock::now())));
      return;
    }
    h->links().set("voice", fmt::format("the last note failed at {}: {}",
                                        qm::base::status_time(std::chrono::system_clock::now()), *failure));
    h->log(LogLevel::warn, kVoiceTarget, fmt::format("voice: a note could not be read: {}", *failure));
  };
  auto started = start_voice(settings, paths, std::move(watch));
  if (!started) {
    hub.links().set("voice", "off: " + started.error());
    // The status is always set, but the warning only when voice is switched on in the settings, so
    // an off setting is not logged as a failure.
    if (settings.hub.voice.enabled)
      hub.log(LogLevel::warn, kVoiceTarget, fmt::format("voice notes are off: {}", started.error()));
    return nullptr;
  }
  // Only a SpeechHelper transcriber has its model named in the status.
  const auto* helper = dynamic_cast<const SpeechHelper*>(started->get());
  hub.links().set("voice", helper ? fmt::format("ready (model {})", helper->model()) : std::string("ready"));
  return *started;
}

}  // namespace

std::string telegram_lock_path(const std::string& data_dir, const std::string& token) {
  // Example: the name is "telegram-" followed by 12 hex digits and then ".lock". Only a digest
  // prefix reaches the file name, never the token itself.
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

  // The lock's fd moves into the handle, so the flock lasts as long as the channel. A second
  // process on the same token fails the LOCK_NB attempt at once instead of blocking.
  auto lock = qm::base::open_lock_file(telegram_lock_path(hub->paths().hub_data_dir(), options.token));
  if (!lock) return qm::base::unexpected(LinkFailure(lock.error()));
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    return qm::base::unexpected(LinkFailure(std::string(kAnotherPoller) + " token (one poller per token)"));
  }

  auto me = telegram_api_call(api, "getMe", Value(Object{}), kTelegramStartDeadline);
  if (!me) return qm::base::unexpected(telegram_failure(me.error()));
  const Value* name = me->is_object() ? me->find("username") : nullptr;
  const std::string username = name && name->is_string() ? name->as_string() : "?";

  auto webhook = telegram_api_call(api, "getWebhookInfo", Value(Object{}), kTelegramStartDeadline);
  if (!webhook) return qm::base::unexpected(telegram_failure(webhook.error()));
  const Value* url = webhook->is_object() ? webhook->find("url") : nullptr;
  // Only a non-empty url means a webhook; an absent or empty one lets getUpdates go ahead.
  if (url && url->is_string() && !url->as_string().empty()) {
    return qm::base::unexpected(LinkFailure(
        "this bot has a webhook set, so Telegram will not deliver to getUpdates. Remove the webhook (deleteWebhook) "
        "or use another bot; the hub will not do it for you"));
  }
  // A menu Telegram does not take changes nothing.
  (void)telegram_api_call(api, "setMyCommands", command_menu(), kTelegramStartDeadline);
  // With no report given, the poller reports to the hub's "telegram" link status and log.
  PollReport report{options.report ? options.report : hub_link_report(hub, "telegram", kDaemonTarget),
                    "polling as @" + username};
  // Reported up before any thread starts; from then on the poller's report carries the status.
  if (options.up) options.up(report.polling);
  else report.link->up(report.polling);

  auto tasks = std::make_unique<qm::base::TaskGroup>("telegram", qm::base::TaskGroupOptions{0, 0, kTelegramJoin});
  auto updates = std::make_shared<TelegramUpdates>(kMostWaitingUpdates);
  auto views = std::make_shared<TailViews>();
  auto handle = std::make_unique<TelegramHandle>(std::move(*lock), std::move(tasks), options.stop);
  const auto poll_timeout = options.poll_timeout;
  // The queue is closed whatever ends the poll loop, so the handler can drain it and return
  // instead of waiting on it.
  int err = handle->tasks().start("tg-poll", [hub, api, updates, poll_timeout, report](const std::stop_token& stop) {
    telegram_poll_loop(*hub, api, stop, poll_timeout, *updates, report);
    updates->close();
  });
  if (err == 0)
    err = handle->tasks().start(
        "tg-handle", [ctx = TelegramContext{conversations, api, views, options.transcriber}, updates](
                         const std::stop_token& stop) mutable {
          // The handler's calls take the thread's own stop in place of the start's stop, so
          // stopping the group cuts them short. The sender does the same below.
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
  // A thread that failed to start stops the ones already running. The handle, destroyed on return,
  // joins them and then releases the lock; err is an OS error number.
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
    // With the conversations gone there is nothing to serve: the dial reports success without
    // starting anything.
    if (!c) return {};
    const auto& telegram = settings.hub.telegram;
    auto token = resolve_secret(telegram.token_ref);
    // A token that does not resolve is a lasting failure, so the link does not keep retrying it
    // with back-off.
    if (!token) return qm::base::unexpected(LinkFailure::lasting(token.error()));
    // Voice notes come only through Telegram: without it there is nothing to transcribe.
    if (!*voice) *voice = start_hub_voice(c->hub(), settings, paths);
    auto started = start_telegram(c, TelegramOptions{telegram.api_base, std::move(*token), kTelegramPollTimeout, **voice,
                                                     questions, dial.stop(), dial.report(),
                                                     [&dial](std::string status) { dial.up(std::move(status)); }});
    if (!started) return qm::base::unexpected(std::move(started.error()));
    // Up since the start got through; from here its poller reports.
    *handle = std::move(*started);
    return {};
  };
  // Dropping the handle runs its destructor: the stop callback goes first, then the task group
  // joins the threads, then the lock file is released.
  parts.hang_up = [handle] { handle->reset(); };
  report_to_hub(parts, weak_hub, kDaemonTarget);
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
