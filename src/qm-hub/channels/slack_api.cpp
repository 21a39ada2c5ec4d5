/*
 * Wraps calls to the Slack Web API. slack_api_call posts a JSON body with a bearer token and
 * returns the parsed reply when its "ok" is true, or a SlackError with the Retry-After seconds,
 * the HTTP status and a message with both tokens masked. slack_post_message and
 * open_slack_owner_dm build on it, and list_slack_owner_dms opens one direct message per paired
 * Slack account. The rest are string helpers: joining a method URL, reading Retry-After, masking
 * tokens and escaping Slack markup.
 */
#include "qm-hub/channels/slack_api.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "qm-base/task_group.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/log/log_writer.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/store/store.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr const char* kSlackTarget = "qm_hub::channels::slack";

// A posted message's "ts" is the id later edits and threads refer to.
std::optional<std::string> post_ts(const qm::base::expected<Value, SlackError>& reply) {
  if (!reply) return std::nullopt;
  return slack_text(&*reply, "ts");
}

}  // namespace

std::optional<std::string> slack_text(const Value* v, std::string_view key) {
  const Value* field = v ? v->find(key) : nullptr;
  if (field && field->is_string()) return field->as_string();
  return std::nullopt;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;  // an unset token masks nothing
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" in "a" gives "aa".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

SlackApi SlackApi::from(const SlackOptions& options) {
  // The remaining two members start empty.
  return SlackApi{options.api_base, options.app_token, options.bot_token, {}, {}};
}

std::string mask_slack_tokens(const SlackApi& api, std::string text) {
  replace_every(text, api.app_token, "<app-token>");
  replace_every(text, api.bot_token, "<bot-token>");
  return text;
}

std::string slack_method_url(std::string_view api_base, std::string_view method) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return fmt::format("{}/{}", api_base, method);
}

// Only a plain count of seconds, with an optional "+", is read: "+30" gives 30, while "30s", an
// HTTP date or a count too large for 64 bits give nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

qm::base::expected<Value, SlackError> slack_api_call(const SlackApi& api, std::string_view method,
                                                     const std::string& token, const Value& body) {
  auto reply = post_json(slack_method_url(api.api_base, method), {{"Authorization", "Bearer " + token}}, body,
                         kSlackCallLimit, api.stop);
  // A request that got no answer is marked unanswered, so its text reads as Slack being
  // unreachable.
  if (!reply) return qm::base::unexpected(SlackError{std::nullopt, mask_slack_tokens(api, reply.error()), true});
  std::optional<std::uint64_t> retry_after;
  if (auto header = reply->header("retry-after")) retry_after = parse_retry_after(*header);
  auto parsed = parse_json_reply(*reply);
  // A body that does not parse is an empty value, which fails the "ok" check and reports "no
  // reason given".
  Value value = parsed ? std::move(*parsed) : Value();
  // Only a boolean true "ok" counts as success, whatever the HTTP status.
  if (const Value* ok = value.find("ok"); ok && ok->is_bool() && ok->as_bool()) return value;
  std::string message = slack_text(&value, "error").value_or("no reason given");
  return qm::base::unexpected(
      SlackError{retry_after, mask_slack_tokens(api, std::move(message)), false, static_cast<unsigned>(reply->status)});
}

std::string SlackError::text(std::string_view method) const {
  if (unanswered) return "cannot reach Slack: " + message;
  if (http_status != 200) return fmt::format("{} failed (HTTP {}): {}", method, http_status, message);
  return fmt::format("{} failed: {}", method, message);
}

std::optional<std::string> slack_post_message(const SlackApi& api, const std::string& channel,
                                              const std::optional<std::string>& thread_ts, const std::string& text,
                                              const std::optional<Value>& blocks) {
  // An empty text is sent as "(empty)".
  Object body{{"channel", channel}, {"text", text.empty() ? std::string("(empty)") : text}};
  if (thread_ts) body.insert_or_assign("thread_ts", *thread_ts);
  if (blocks) body.insert_or_assign("blocks", *blocks);
  const Value request(std::move(body));
  auto first = slack_api_call(api, "chat.postMessage", api.bot_token, request);
  if (first) return post_ts(first);
  // A post the stop cut short failed for nobody's fault.
  if (api.stop.stop_requested()) return std::nullopt;
  hub_log(HubLogLevel::warn, kSlackTarget, fmt::format("slack: chat.postMessage failed ({})", first.error().message));
  // A second try is made only when Slack gave a Retry-After, after a pause capped at
  // kSlackLongestPostPause; the hook in api.pause, when set, does the waiting instead of the
  // stop-aware wait.
  if (!first.error().retry_after) return std::nullopt;
  const std::chrono::seconds pause(std::min(*first.error().retry_after, kSlackLongestPostPause));
  if (api.pause)
    api.pause(pause);
  else
    (void)qm::base::wait_unless_stopped(pause, api.stop);
  // The retry's result is returned as it is, and its failure is not logged.
  return post_ts(slack_api_call(api, "chat.postMessage", api.bot_token, request));
}

std::optional<std::string> open_slack_owner_dm(const SlackApi& api, const std::string& user_id) {
  auto reply = slack_api_call(api, "conversations.open", api.bot_token, Value(Object{{"users", user_id}}));
  if (!reply) return std::nullopt;
  const Value* channel = reply->find("channel");
  // slack_text takes a null pointer, so a reply without "channel" gives nothing.
  return slack_text(channel, "id");
}

// One conversations.open call per paired, unrevoked Slack account; a failed one is skipped, so the
// list can be shorter than the accounts.
std::vector<std::string> list_slack_owner_dms(Hub& hub, const SlackApi& api) {
  std::vector<std::string> out;
  for (const auto& account : hub.store().list_chat_accounts()) {
    if (account.channel != "slack" || account.revoked_at) continue;
    if (auto dm = open_slack_owner_dm(api, account.user_id)) out.push_back(std::move(*dm));
  }
  return out;
}

// Only "&", "<" and ">" are escaped; other characters, quotes included, pass through.
std::string escape_slack_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string escape_slack_text(std::string_view text) {
  std::string out = escape_slack_markup(text);
  // Triple backticks become quotes so the text cannot open or close a code block in the message.
  replace_every(out, "```", "'''");
  return out;
}

}  // namespace qm::hub
