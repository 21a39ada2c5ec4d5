/*
 * Builds the Slack backend for the chat frame and the block layout of approval questions.
 * SlackChat turns each request of the frame into Slack text, escaping markup, splitting answers at
 * kSlackTextLimit and laying out questions as a section block plus an actions block. It posts
 * through slack_post_message and edits with chat.update using the bot token. A chat place is
 * "CHANNEL" or "CHANNEL/TS", split at the first slash into channel and thread, and
 * slack_chat_of_conversation reads the same form after a "slack:" prefix stored on a conversation.
 */
#include "qm-hub/channels/slack_sender.hpp"

#include <fmt/format.h>

#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_approvals.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/channels/slack_socket.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/store/store.hpp"

namespace qm::hub {

namespace {

using Array = qm::proto::Value::Array;
using qm::proto::Object;
using qm::proto::Value;

// The text goes into mrkdwn as given, so callers escape what the hub did not write before building
// the block.
Value section(const std::string& text) {
  return Value(Object{{"type", "section"}, {"text", Value(Object{{"type", "mrkdwn"}, {"text", text}})}});
}

// The value comes back in the press payload, where handle_button reads it from the first action.
Value button(const char* label, const char* style, const char* action, std::string value) {
  return Value(Object{{"type", "button"},
                      {"text", Value(Object{{"type", "plain_text"}, {"text", label}})},
                      {"style", style},
                      {"action_id", action},
                      {"value", std::move(value)}});
}

// Splits at the first '/': "C123/1700.5" gives ("C123", "1700.5"), "C123" gives no thread, and
// "C123/" gives an empty thread rather than none.
std::pair<std::string, std::optional<std::string>> split_place(std::string_view place) {
  const auto slash = place.find('/');
  if (slash == std::string_view::npos) return {std::string(place), std::nullopt};
  return {std::string(place.substr(0, slash)), std::string(place.substr(slash + 1))};
}

class SlackChat final : public ChatBackend {
 public:
  explicit SlackChat(SlackApi api) : api_(std::move(api)) {}

  std::string_view channel() const override { return "slack"; }

  // Every chat string yields a place; this never returns none.
  std::optional<ChatPlace> place_of(std::string_view chat) const override {
    auto [id, thread] = split_place(chat);
    return ChatPlace{std::move(id), std::move(thread)};
  }

  // Opens the direct message with the account's user through the API on each call; a failure gives
  // no place, and owner_place_can_fail reports that this can happen.
  std::optional<ChatPlace> owner_place(const StoredChatAccount& account) override {
    auto dm = open_slack_owner_dm(api_, account.user_id);
    if (!dm) return std::nullopt;
    return ChatPlace{std::move(*dm), std::nullopt};
  }
  bool owner_place_can_fail() const override { return true; }

  std::chrono::milliseconds edit_pace() const override { return kSlackEditPace; }

  // The cut to kSlackStreamShown characters comes before escaping, so entities can make the
  // escaped text longer than 2990.
  std::string stream_text(std::string_view text) const override {
    return escape_slack_markup(qm::base::first_chars(text, kSlackStreamShown));
  }

  // Each part is cut to kSlackTextLimit first and escaped afterwards, and each becomes its own
  // message with no blocks.
  AnswerPlan plan_answer(std::string_view text) const override {
    AnswerPlan plan;
    for (const auto& part : split_chat_text(text, kSlackTextLimit))
      plan.parts.push_back(ChatText{escape_slack_markup(part), false, {}});
    return plan;
  }

  // The notification text is the summary; the blocks carry the question and its buttons.
  ChatQuestion question(const chat_work::Question& q, const ApprovalReach& reach) const override {
    // The section text from the blocks becomes the question's second member; the notification text
    // is only the summary, truncated to kQuestionSummaryChars and escaped as code-block text.
    auto [text, blocks] = slack_question_blocks(q, reach);
    return ChatQuestion{
        ChatText{escape_slack_text(qm::base::truncate_text(q.summary, kQuestionSummaryChars)), false, std::move(blocks)},
        std::move(text)};
  }

  // The title line and the outcome in italics; the buttons go.
  ChatText settled(std::string_view asked, std::string_view outcome) const override {
    // Keeps only the first line, CRLF included: "Deploy?\r\nmore" gives "Deploy?", and text with
    // no newline is kept whole; the title and outcome are not escaped here.
    std::string_view title = asked.substr(0, asked.find('\n'));
    if (title.ends_with('\r')) title.remove_suffix(1);
    std::string text = fmt::format("{}\n_{}_", title, outcome);
    Value blocks(Array{section(text)});
    return ChatText{std::move(text), false, std::move(blocks)};
  }

  std::string alert_text(std::string_view text) const override { return escape_slack_markup(text); }

  std::optional<std::string> post(const ChatPlace& place, const ChatText& text) override {
    return slack_post_message(api_, place.chat, place.thread, text.text, text.buttons);
  }

  // Blocks are replaced only when the new text carries some; the result is only whether the call
  // succeeded, and the reply's body is ignored.
  bool edit(const ChatPlace& place, const std::string& message, const ChatText& text) override {
    Object body{{"channel", place.chat}, {"ts", message}, {"text", text.text}};
    if (text.buttons) body.insert_or_assign("blocks", *text.buttons);
    return slack_api_call(api_, "chat.update", api_.bot_token, Value(std::move(body))).has_value();
  }

 private:
  const SlackApi api_;
};

}  // namespace

std::unique_ptr<ChatBackend> slack_chat(SlackApi api) { return std::make_unique<SlackChat>(std::move(api)); }

// Drops the six-character "slack:" prefix: "slack:C1/17.2" gives ("C1", "17.2"), while a missing
// row, a missing chat or another channel's chat gives none.
std::optional<std::pair<std::string, std::optional<std::string>>> slack_chat_of_conversation(
    Store& store, const std::string& conversation) {
  auto row = store.get_conversation(conversation);
  if (!row || !row->chat || !row->chat->starts_with("slack:")) return std::nullopt;
  return split_place(std::string_view(*row->chat).substr(6));
}

// The summary and evidence go through escape_slack_text so a triple backtick cannot close the code
// block; the tainted and reach lines are appended unescaped. Each button from question_buttons
// maps allow to "primary" and "qm_approve", and anything else to "danger" and "qm_deny".
std::pair<std::string, Value> slack_question_blocks(const chat_work::Question& q, const ApprovalReach& reach) {
  const QuestionLines lines = question_lines(q, reach);
  std::string text = fmt::format("*{}*\n{}", lines.title, escape_slack_text(lines.summary));
  if (lines.evidence) text += fmt::format("\n```{}```", escape_slack_text(*lines.evidence));
  for (const auto& more : {lines.tainted, lines.reach})
    if (more) text += "\n" + *more;
  Array buttons;
  for (const auto& b : question_buttons(q))
    buttons.push_back(button(b.label.c_str(), b.allow ? "primary" : "danger", b.allow ? "qm_approve" : "qm_deny", b.value));
  Value blocks(Array{section(text), Value(Object{{"type", "actions"}, {"elements", Value(std::move(buttons))}})});
  return {std::move(text), std::move(blocks)};
}

// std::get throws bad_variant_access if the decoded work is not a Question; the hub's addresses
// are looked up only for phone-only questions.
std::pair<std::string, Value> slack_approval_blocks(Hub& hub, const Value& data) {
  const auto work = decode_chat_work("approval.asked", std::nullopt, data);
  const auto& q = std::get<chat_work::Question>(work);
  return slack_question_blocks(q, q.phone_only ? approval_reach(hub, q.id) : ApprovalReach{});
}

}  // namespace qm::hub
