/*
 * Calls the Telegram Bot API by posting JSON to a per-method URL and reading each reply into
 * either its result or a TelegramError whose text has the bot token masked. telegram_api_call
 * builds the URL, posts through post_json and hands the reply to telegram_parse_reply. Sending and
 * editing build a plain body first, try an HTML copy of it when asked, and fall back to the plain
 * body when Telegram answers the HTML with a 400. A failure carrying retry_after leads to one
 * wait, capped at kTelegramLongestWait; after it a send tries the plain body once more, while an
 * edit gives up.
 */
#include "qm-hub/channels/telegram_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "qm-base/task_group.hpp"
#include "qm-hub/channels/chat_text.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::string_view kMask = "<token>";

// Every error built in this file passes through here, so its description is masked. That includes
// post_json's transport error text, since the URL it was given holds the token.
TelegramError failure(const TelegramApi& api, int64_t code, std::string_view description,
                      std::optional<uint64_t> retry_after = std::nullopt) {
  return TelegramError{code, mask_token(api, description), retry_after};
}

void sleep_for(const TelegramApi& api, uint64_t seconds) {
  // A wait Telegram asks of 120 s is sat out for only 30 s. When a sleep hook is set, the wait
  // goes to it instead of the stop-aware wait, and this function does not look at the stop.
  const auto wait = std::chrono::seconds(std::min<uint64_t>(seconds, kTelegramLongestWait.count()));
  if (api.sleep) api.sleep(wait);
  else (void)qm::base::wait_unless_stopped(wait, api.stop);
}

void warn_send_failed(const TelegramApi& api, const TelegramError& error) {
  // A send the stop cut short failed for nobody's fault.
  if (api.stop.stop_requested()) return;
  // Only logged when a sink is set; the caller's stop check above keeps shutdown cuts quiet.
  if (api.log) api.log(LogLevel::warn, kTelegramTarget, fmt::format("telegram: sendMessage failed ({})", error.description));
}

std::optional<int64_t> message_id_of(const Value& result) { return telegram_integer(result.find("message_id")); }

// The plain body: the caller's text, "(empty)" for none; the markup only when given.
Object plain_body(int64_t chat, std::optional<int64_t> message, std::string_view text,
                  const std::optional<Value>& markup) {
  // Only edits pass a message id; sends pass none, so their body has no "message_id".
  Object body{{"chat_id", chat}};
  if (message) body.insert_or_assign("message_id", *message);
  // An empty text becomes "(empty)", so the plain body always carries some text.
  body.insert_or_assign("text", text.empty() ? std::string("(empty)") : std::string(text));
  body.insert_or_assign("disable_web_page_preview", true);
  if (markup) body.insert_or_assign("reply_markup", *markup);
  return body;
}

Object html_body(Object plain, std::string_view text) {
  plain.insert_or_assign("text", render_telegram_html(text));
  plain.insert_or_assign("parse_mode", "HTML");
  return plain;
}

// An edit turned down as unchanged counts as done, since the message already shows that text.
bool not_modified(const TelegramError& e) { return e.code == 400 && is_not_modified(e.description); }

}  // namespace

// Example: token "aa" in "aaa" gives "<token>a". After each hit the search resumes past the match,
// so overlapping occurrences are not masked twice.
std::string mask_token(const TelegramApi& api, std::string_view text) {
  // Needed: find of an empty token hits at every position without advancing, so the loop below
  // would never end.
  if (api.token.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto hit = text.find(api.token); hit != std::string_view::npos; hit = text.find(api.token, at)) {
    out.append(text.substr(at, hit - at));
    out.append(kMask);
    at = hit + api.token.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string telegram_method_url(const TelegramApi& api, std::string_view method) {
  std::string_view base = api.api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/bot{}/{}", base, api.token, method);
}

TelegramResult telegram_api_call(const TelegramApi& api, std::string_view method, const Value& body,
                                 std::chrono::seconds deadline) {
  auto reply = post_json(telegram_method_url(api, method), {}, body, deadline, api.stop);
  // Nothing came back, so there is no status: the code is 0 and the description is the transport
  // error.
  if (!reply) return qm::base::unexpected(failure(api, 0, reply.error()));
  return telegram_parse_reply(api, std::move(*reply));
}

TelegramResult telegram_parse_reply(const TelegramApi& api, HttpReply reply) {
  auto parsed = parse_json_reply(reply);
  // A body that does not parse reads as null. It then has no "ok", so the reply takes the error
  // path with the HTTP status and "no description".
  Value value = parsed ? std::move(*parsed) : Value();
  const Value* ok = value.find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) {
    Value* result = value.find("result");
    return result ? std::move(*result) : Value();
  }
  // Telegram's error_code when it is an integer in the signed range. Otherwise the HTTP status is
  // used, e.g. 502 for a proxy's HTML error page.
  const auto code = telegram_integer(value.find("error_code")).value_or(reply.status);
  const Value* description = value.find("description");
  std::optional<uint64_t> retry_after;
  if (const Value* parameters = value.find("parameters"); parameters && parameters->is_object()) {
    // A negative integer reads as i64 and a fraction as f64: neither is a wait.
    const Value* retry = parameters->find("retry_after");
    if (retry && retry->kind() == Value::Kind::u64) retry_after = retry->as_u64();
  }
  return qm::base::unexpected(failure(
      api, code, description && description->is_string() ? description->as_string() : "no description", retry_after));
}

// Example: u64 5 gives 5, i64 -7 gives -7, and u64 2^63 or a fraction gives nothing.
std::optional<int64_t> telegram_integer(const Value* value) {
  if (!value) return std::nullopt;
  if (value->kind() == Value::Kind::i64) return value->as_i64();
  if (value->kind() == Value::Kind::u64 && value->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(value->as_u64());
  return std::nullopt;
}

std::string format_chat_id(int64_t id) { return fmt::format("{}", id); }

// A plain substring test anywhere in the description; the 400 check lives in not_modified.
bool is_not_modified(std::string_view text) { return text.find("not modified") != std::string_view::npos; }

std::optional<int64_t> telegram_send_message(const TelegramApi& api, int64_t chat, std::string_view text, bool html,
                                             const std::optional<Value>& markup) {
  // Built once, so the plain fallback and the resend after a wait post the same body.
  const Value plain = plain_body(chat, std::nullopt, text, markup);
  if (html) {
    auto sent = telegram_api_call(api, "sendMessage", html_body(plain.as_object(), text), kTelegramSendDeadline);
    if (sent) return message_id_of(*sent);
    // A 400 is taken as the HTML being refused and falls through to the plain send, unlogged. Any
    // other failure is logged here and goes straight to the wait and plain resend, so each path
    // logs at most once.
    if (sent.error().code != 400) {
      warn_send_failed(api, sent.error());
      return telegram_send_after_wait(api, plain, sent.error());
    }
  }
  auto sent = telegram_api_call(api, "sendMessage", plain, kTelegramSendDeadline);
  if (sent) return message_id_of(*sent);
  warn_send_failed(api, sent.error());
  return telegram_send_after_wait(api, plain, sent.error());
}

std::optional<int64_t> telegram_send_after_wait(const TelegramApi& api, const Value& plain_body,
                                                const TelegramError& failed) {
  // Without retry_after nothing waits or resends. The one resend's own failure is not logged.
  if (!failed.retry_after) return std::nullopt;
  sleep_for(api, *failed.retry_after);
  auto sent = telegram_api_call(api, "sendMessage", plain_body, kTelegramSendDeadline);
  return sent ? message_id_of(*sent) : std::nullopt;
}

bool telegram_edit_message(const TelegramApi& api, int64_t chat, int64_t message, std::string_view text, bool html,
                           const std::optional<Value>& markup) {
  const Value plain = plain_body(chat, message, text, markup);
  // Sits out any (capped) flood-control wait before reporting false; the edit itself is never
  // retried.
  auto settle = [&](const TelegramError& e) {
    if (e.retry_after) sleep_for(api, *e.retry_after);
    return false;
  };
  if (html) {
    auto edited = telegram_api_call(api, "editMessageText", html_body(plain.as_object(), text), kTelegramSendDeadline);
    // Same split as sending: only a 400 on the HTML attempt falls through to the plain edit.
    if (edited || not_modified(edited.error())) return true;
    if (edited.error().code != 400) return settle(edited.error());
  }
  auto edited = telegram_api_call(api, "editMessageText", plain, kTelegramSendDeadline);
  if (edited || not_modified(edited.error())) return true;
  return settle(edited.error());
}

}  // namespace qm::hub
