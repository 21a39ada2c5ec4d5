#include "qm-hub/channels/telegram_sender.hpp"

#include <fmt/format.h>

#include <utility>

#include "qm-base/ascii.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/core/desk_panes.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::chrono::milliseconds kReceiveWait{250};
constexpr std::size_t kEventsPerCycle = 1024;
constexpr std::chrono::seconds kEditEvery{1};
constexpr std::chrono::seconds kTypingEvery{4};
constexpr std::chrono::seconds kDocumentDeadline{60};
constexpr std::size_t kDocumentReplyLimit = 1048576;

std::string string_of(const Value& data, std::string_view key) {
  const Value* v = data.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

TelegramSender::TelegramSender(std::shared_ptr<Hub> hub, TelegramApi api, std::shared_ptr<TailViews> views)
    : hub_(std::move(hub)), api_(std::move(api)), views_(std::move(views)) {}

std::optional<int64_t> telegram_conversation_chat(Hub& hub, const std::string& conversation) {
  auto row = hub.store().get_conversation(conversation);
  if (!row || !row->chat) return std::nullopt;
  std::string_view chat = *row->chat;
  if (!chat.starts_with("telegram:")) return std::nullopt;
  chat.remove_prefix(9);
  return qm::base::parse_signed(chat, INT64_MIN, INT64_MAX);
}

void telegram_send_document(const TelegramApi& api, int64_t chat, std::string_view text) {
  const std::string boundary = "qmhub" + random_token(9);
  std::string body = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n{}\r\n", boundary,
                                 format_chat_id(chat));
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"answer.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n",
      boundary);
  body.append(text);
  body += fmt::format("\r\n--{}--\r\n", boundary);
  auto reply = http_request("POST", telegram_method_url(api, "sendDocument"),
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body, kDocumentDeadline,
                            kDocumentReplyLimit);
  if (reply) (void)telegram_parse_reply(api, std::move(*reply));
}

void TelegramSender::render(std::string_view kind, const std::optional<std::string>& conversation, const Value& data) {
  const SteadyTime now = hub_->monotonic_now();
  if (kind == "message.out") {
    if (conversation) render_out(*conversation, data);
  } else if (kind == "message.delta") {
    if (conversation) render_delta(*conversation, data, now);
  } else if (kind == "conversation.updated") {
    if (conversation) render_updated(*conversation, data, now);
  } else if (kind == "approval.asked") {
    render_asked(data);
  } else if (kind == "approval.answered" || kind == "approval.expired") {
    render_outcome(kind, data);
  } else if (kind == "alert") {
    render_alert(data);
  }
}

void TelegramSender::render_out(const std::string& conversation, const Value& data) {
  const auto chat = telegram_conversation_chat(*hub_, conversation);
  if (!chat) return;
  const std::string role = string_of(data, "role");
  if (role == "tool" || role == "user") return;
  const std::string text = string_of(data, "text");
  std::optional<StreamedMessage> streamed;
  if (auto it = streams_.find(string_of(data, "id")); it != streams_.end()) {
    streamed = std::move(it->second);
    streams_.erase(it);
  }
  const bool replace = streamed && streamed->message;

  if (qm::base::char_count(text) > kWholeAnswerChars) {
    const std::string preview =
        std::string(qm::base::first_chars(text, kPreviewChars)) + "\n\n[the full answer is in the file]";
    if (replace) (void)telegram_edit_message(api_, streamed->chat, *streamed->message, preview, false, std::nullopt);
    else (void)telegram_send_message(api_, *chat, preview, false, std::nullopt);
    telegram_send_document(api_, *chat, text);
    return;
  }
  auto parts = split_chat_text(text, kChatPartChars);
  if (parts.empty()) parts.emplace_back();
  const bool edited =
      replace && telegram_edit_message(api_, streamed->chat, *streamed->message, parts.front(), true, std::nullopt);
  if (!edited) (void)telegram_send_message(api_, *chat, parts.front(), true, std::nullopt);
  for (std::size_t i = 1; i < parts.size(); ++i) (void)telegram_send_message(api_, *chat, parts[i], true, std::nullopt);
}

void TelegramSender::render_delta(const std::string& conversation, const Value& data, SteadyTime now) {
  const Value* id = data.find("id");
  if (!id || !id->is_string()) return;
  const auto chat = telegram_conversation_chat(*hub_, conversation);
  if (!chat) return;
  auto [it, fresh] = streams_.try_emplace(id->as_string());
  StreamedMessage& s = it->second;
  if (fresh) {
    s.last = now - std::chrono::seconds(5);
    s.chat = *chat;
  }
  s.touched = now;
  if (const Value* piece = data.find("text"); piece && piece->is_string()) s.text += piece->as_string();
}

void TelegramSender::render_updated(const std::string& conversation, const Value& data, SteadyTime now) {
  if (string_of(data, "state") == "working" && telegram_conversation_chat(*hub_, conversation)) {
    typing_.try_emplace(conversation, now - std::chrono::seconds(10));
    return;
  }
  typing_.erase(conversation);
}

void TelegramSender::run_passes(SteadyTime now, const TakeWaiting& take_waiting) {
  stream_pass(now, take_waiting);
  typing_pass(now, take_waiting);
  view_pass(now, take_waiting);
  drop_stale(now);
}

// The passes go by key, looked up again after each take: what is taken may end an entry.
void TelegramSender::stream_pass(SteadyTime now, const TakeWaiting& take_waiting) {
  const auto due = [&](const StreamedMessage& s) {
    return s.text != s.shown && (!s.message || now - s.last >= kEditEvery);
  };
  std::vector<std::string> ids;
  for (const auto& [id, s] : streams_)
    if (due(s)) ids.push_back(id);
  for (const auto& id : ids) {
    if (take_waiting) take_waiting();
    auto it = streams_.find(id);
    if (it == streams_.end() || !due(it->second)) continue;  // its final form may have gone out meanwhile
    StreamedMessage& s = it->second;
    std::string show = s.text;
    if (qm::base::char_count(show) > kStreamShownChars)
      show = std::string(qm::base::first_chars(show, kStreamShownChars)) + "\u2026";
    // The time of the call itself: a pass can run long once answers go out between its calls.
    s.last = hub_->monotonic_now();
    if (s.message) (void)telegram_edit_message(api_, s.chat, *s.message, show, false, std::nullopt);
    else s.message = telegram_send_message(api_, s.chat, show, false, std::nullopt);
    s.shown = s.text;
  }
}

void TelegramSender::typing_pass(SteadyTime now, const TakeWaiting& take_waiting) {
  std::vector<std::string> conversations;
  for (const auto& [conversation, at] : typing_)
    if (now - at >= kTypingEvery) conversations.push_back(conversation);
  for (const auto& conversation : conversations) {
    if (take_waiting) take_waiting();
    auto it = typing_.find(conversation);
    if (it == typing_.end()) continue;
    if (auto chat = telegram_conversation_chat(*hub_, conversation)) {
      (void)telegram_api_call(api_, "sendChatAction", Object{{"chat_id", *chat}, {"action", "typing"}},
                              kTelegramActionDeadline);
    }
    it->second = now;
  }
}

void TelegramSender::view_pass(SteadyTime now, const TakeWaiting& take_waiting) {
  if (!views_) return;
  // The table is held only inside take_due and write_back: a registration never waits for a
  // pane read or a Telegram call.
  for (auto& due : views_->take_due(now)) {
    if (take_waiting) take_waiting();
    auto read = pane_read(hub_->desk().get(), due.view.pane, kPaneViewLines);
    if (!read) continue;
    const std::string text =
        "```\n" + qm::base::truncate_text(qm::base::trim_white_space_end(read->text), kPaneViewChars) + "\n```";
    if (text == due.view.text) continue;
    (void)telegram_edit_message(api_, due.view.chat, due.view.message, text, true, std::nullopt);
    views_->write_back(due.key, text);
  }
}

void TelegramSender::drop_stale(SteadyTime now) {
  std::erase_if(streams_, [&](const auto& entry) { return now - entry.second.touched >= kStaleAfter; });
  const int64_t wall = hub_->clock_ms();
  std::erase_if(prompts_, [&](const auto& entry) { return wall > entry.second.drop_after; });
}

void TelegramSender::note_backlog(std::size_t waiting) noexcept {
  if (waiting > backlog_high_.load()) backlog_high_.store(waiting);
}

void telegram_render_event(TelegramSender& sender, std::string_view kind,
                           const std::optional<std::string>& conversation, const Value& data) {
  sender.render(kind, conversation, data);
}

void telegram_send_loop(TelegramSender& sender, const std::stop_token& stop) {
  Hub& hub = sender.hub();
  auto events = hub.events().subscribe();
  if (stop.stop_requested()) return;
  const auto render = [&](const HubEvent& event) {
    if (!hub.is_cut()) telegram_render_event(sender, event.kind, event.conversation, event.data);
  };
  // What queued up while the last calls ran goes before the next call: at one event a cycle the
  // loop falls behind for good once the passes wait on Telegram, and the subscription fills.
  const TelegramSender::TakeWaiting take_waiting = [&] {
    sender.note_backlog(events.size());
    for (std::size_t n = 0; n < kEventsPerCycle; ++n) {
      auto more = events.try_receive();
      if (!more) break;
      render(*more);
    }
  };
  for (;;) {
    if (hub.is_stopping()) return;
    sender.note_backlog(events.size());
    if (auto event = events.receive(qm::base::Deadline::after(kReceiveWait))) {
      render(*event);
      take_waiting();
    }
    sender.run_passes(hub.monotonic_now(), take_waiting);
    if (stop.stop_requested()) return;
  }
}

}  // namespace qm::hub
