/*
 * Implements the Telegram ChatBackend. A chat place is a Telegram chat id held as a signed
 * decimal, parsed back for each call, and each post, edit, document and typing sign goes through
 * the TelegramApi held by value. A long answer is planned as a plain preview plus a file, and any
 * other as rich parts. Questions carry inline keyboards, and a settled question clears them.
 * pass() refreshes the due /tail views: it reads each pane through the desk and edits the message
 * only when the text has changed.
 */
#include "qm-hub/channels/telegram_sender.hpp"

#include <fmt/format.h>

#include <utility>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/core/desk_panes.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::chrono::seconds kEditEvery{1};
constexpr std::chrono::seconds kTypingEvery{4};
constexpr std::chrono::seconds kDocumentDeadline{60};
constexpr std::size_t kDocumentReplyLimit = 1048576;

// Any value in the int64 range parses; text that does not parse gives nothing.
std::optional<int64_t> chat_id(std::string_view decimal) { return qm::base::parse_signed(decimal, INT64_MIN, INT64_MAX); }

class TelegramChat final : public ChatBackend {
 public:
  TelegramChat(TelegramApi api, std::shared_ptr<DeskControl> desk, std::shared_ptr<TailViews> views)
      : api_(std::move(api)), desk_(std::move(desk)), views_(std::move(views)) {}

  std::string_view channel() const override { return "telegram"; }

  // The place holds the chat as reformatted from its parsed number, in the form format_chat_id
  // gives elsewhere.
  std::optional<ChatPlace> place_of(std::string_view chat) const override {
    auto id = chat_id(chat);
    if (!id) return std::nullopt;
    return ChatPlace{format_chat_id(*id), std::nullopt};
  }

  // A user's private chat has the user's id.
  std::optional<ChatPlace> owner_place(const StoredChatAccount& account) override { return place_of(account.user_id); }

  std::chrono::milliseconds edit_pace() const override { return kEditEvery; }

  std::string stream_text(std::string_view text) const override {
    // Up to kStreamShownChars characters pass unchanged, counted as characters, not bytes. A
    // longer text keeps that many and gains an ellipsis, which makes one character past the limit.
    if (qm::base::char_count(text) <= kStreamShownChars) return std::string(text);
    return std::string(qm::base::first_chars(text, kStreamShownChars)) + "\u2026";
  }

  AnswerPlan plan_answer(std::string_view text) const override {
    AnswerPlan plan;
    // Past kWholeAnswerChars the answer is one plain preview of kPreviewChars with a pointer to
    // the file, and the whole text becomes the file. post_when_edit_fails is cleared only in this
    // case.
    if (qm::base::char_count(text) > kWholeAnswerChars) {
      plan.parts.push_back(ChatText{
          std::string(qm::base::first_chars(text, kPreviewChars)) + "\n\n[the full answer is in the file]", false, {}});
      plan.post_when_edit_fails = false;
      plan.file = std::string(text);
      return plan;
    }
    auto parts = split_chat_text(text, kChatPartChars);
    // An empty answer still yields one empty part, so there is always a message to post or edit.
    if (parts.empty()) parts.emplace_back();
    for (auto& part : parts) plan.parts.push_back(ChatText{std::move(part), true, {}});
    return plan;
  }

  ChatQuestion question(const chat_work::Question& q, const ApprovalReach& reach) const override {
    std::string text = telegram_question_text(q, reach);
    Value keys = telegram_keyboard(question_buttons(q));
    return ChatQuestion{ChatText{text, false, std::move(keys)}, text};
  }

  ChatText settled(std::string_view asked, std::string_view outcome) const override {
    // The empty keyboard removes the question's buttons when its message is edited.
    return ChatText{telegram_settled_text(asked, outcome), false, empty_keyboard()};
  }

  std::string alert_text(std::string_view text) const override { return std::string(text); }

  std::optional<std::string> post(const ChatPlace& place, const ChatText& text) override {
    auto chat = chat_id(place.chat);
    if (!chat) return std::nullopt;
    auto message = telegram_send_message(api_, *chat, text.text, text.rich, text.buttons);
    if (!message) return std::nullopt;
    // The message id comes back as decimal text, the form that edit parses.
    return format_chat_id(*message);
  }

  bool edit(const ChatPlace& place, const std::string& message, const ChatText& text) override {
    auto chat = chat_id(place.chat);
    auto id = chat_id(message);
    // A chat or message id that does not parse counts as a failed edit, and no call is made.
    return chat && id && telegram_edit_message(api_, *chat, *id, text.text, text.rich, text.buttons);
  }

  void post_file(const ChatPlace& place, std::string_view text) override {
    if (auto chat = chat_id(place.chat)) telegram_send_document(api_, *chat, text);
  }

  std::optional<std::chrono::seconds> typing_every() const override { return kTypingEvery; }

  void show_typing(const ChatPlace& place) override {
    if (auto chat = chat_id(place.chat))
      (void)telegram_api_call(api_, "sendChatAction", Object{{"chat_id", *chat}, {"action", "typing"}},
                              kTelegramActionDeadline);
  }

  // The live views: the table is held only inside take_due and write_back, so a registration
  // never waits for a pane read or a Telegram call.
  void pass(SteadyTime now, const TakeWaiting& take_waiting) override {
    if (!views_) return;
    for (auto& due : views_->take_due(now)) {
      // take_waiting is called once for each due view, before that view's pane is read.
      if (take_waiting) take_waiting();
      auto read = pane_read(desk_.get(), due.view.pane, kPaneViewLines);
      // A pane that cannot be read is skipped, and nothing is written back for it.
      if (!read) continue;
      const std::string text =
          "```\n" + qm::base::truncate_text(qm::base::trim_white_space_end(read->text), kPaneViewChars) + "\n```";
      // Unchanged text makes no edit. After an edit the new text is written back, whatever the
      // edit's result, so the next pass compares against it.
      if (text == due.view.text) continue;
      (void)telegram_edit_message(api_, due.view.chat, due.view.message, text, true, std::nullopt);
      views_->write_back(due.key, text);
    }
  }

 private:
  const TelegramApi api_;
  const std::shared_ptr<DeskControl> desk_;
  const std::shared_ptr<TailViews> views_;
};

}  // namespace

std::unique_ptr<ChatBackend> telegram_chat(TelegramApi api, std::shared_ptr<DeskControl> desk,
                                           std::shared_ptr<TailViews> views) {
  return std::make_unique<TelegramChat>(std::move(api), std::move(desk), std::move(views));
}

std::optional<int64_t> telegram_conversation_chat(Hub& hub, const std::string& conversation) {
  auto row = hub.store().get_conversation(conversation);
  // Conversations of other channels, or ones with no chat, give nothing. For example,
  // "telegram:-100" loses its nine-character prefix and gives -100.
  if (!row || !row->chat) return std::nullopt;
  std::string_view chat = *row->chat;
  if (!chat.starts_with("telegram:")) return std::nullopt;
  chat.remove_prefix(9);
  return chat_id(chat);
}

void telegram_send_document(const TelegramApi& api, int64_t chat, std::string_view text) {
  // A random boundary makes it unlikely that the text contains the boundary line.
  const std::string boundary = "qmhub" + random_token(9);
  std::string body = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n{}\r\n", boundary,
                                 format_chat_id(chat));
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"answer.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n",
      boundary);
  // The text goes in unchanged as the content of answer.txt.
  body.append(text);
  body += fmt::format("\r\n--{}--\r\n", boundary);
  auto reply = http_request("POST", telegram_method_url(api, "sendDocument"),
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body, kDocumentDeadline,
                            kDocumentReplyLimit);
  // The reply is parsed and its result dropped, and an HTTP failure is dropped too.
  if (reply) (void)telegram_parse_reply(api, std::move(*reply));
}

}  // namespace qm::hub
