#pragma once
// Slack's Web API as both threads of the Slack channel use it: one POST per method call, with the
// app token for opening Socket Mode and the bot token for everything else. No text this returns
// ever holds a token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/expected.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;

struct SlackOptions {
  std::string api_base;
  std::string app_token;  // Socket Mode
  std::string bot_token;  // every other method
  std::string team;       // the workspace this hub is set to; empty: any
  std::vector<std::string> channels;  // where a mention of the app is allowed
};

// How a rate-limited post waits before its one retry; a seam for the tests.
using SlackPause = std::function<void(std::chrono::seconds)>;

struct SlackApi {
  std::string api_base;
  std::string app_token;
  std::string bot_token;
  SlackPause pause;  // empty: the calling thread waits, until the stop at most
  // The channel's stop: cuts a call in progress and a pause short; a post cut by it warns of nothing.
  std::stop_token stop;

  static SlackApi from(const SlackOptions& options);
};

struct SlackError {
  std::optional<std::uint64_t> retry_after;  // seconds, when Slack asked for a pause
  std::string message;                        // tokens masked
  bool unanswered = false;                    // no reply was read: the network, the deadline
  unsigned http_status = 0;                   // of the reply, when one was read
  bool operator==(const SlackError&) const = default;

  // Slack's reason with the reply's HTTP status when it was not 200: "{method} failed (HTTP 503):
  // no reason given"; no reply: "cannot reach Slack: {message}".
  std::string text(std::string_view method) const;
};

inline constexpr std::chrono::milliseconds kSlackCallLimit{20000};
inline constexpr std::uint64_t kSlackLongestPostPause = 30;

// The member `key` of `v` when it is a string (`v` may be null).
std::optional<std::string> slack_text(const qm::proto::Value* v, std::string_view key);

// Every occurrence of `from` (when not empty) replaced by `to`.
void replace_every(std::string& text, std::string_view from, std::string_view to);
// Every app token, then every bot token, replaced by "<app-token>" and "<bot-token>".
std::string mask_slack_tokens(const SlackApi& api, std::string text);

// "{base}/{method}" with the base's trailing "/" dropped.
std::string slack_method_url(std::string_view api_base, std::string_view method);

// A "retry-after" value of whole seconds (a leading "+" taken); anything else is none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

qm::base::expected<qm::proto::Value, SlackError> slack_api_call(const SlackApi& api, std::string_view method,
                                                                const std::string& token,
                                                                const qm::proto::Value& body);

// The posted message's ts, or nothing: a failure is logged once and retried once only when Slack
// asked for a pause (of at most 30 s).
std::optional<std::string> slack_post_message(const SlackApi& api, const std::string& channel,
                                              const std::optional<std::string>& thread_ts, const std::string& text,
                                              const std::optional<qm::proto::Value>& blocks);

// The direct-message channel between the app and `user_id`; any failure is nothing.
std::optional<std::string> open_slack_owner_dm(const SlackApi& api, const std::string& user_id);

// One direct-message channel per paired, unrevoked Slack account, in pairing order; accounts whose
// channel cannot be opened are left out.
std::vector<std::string> list_slack_owner_dms(Hub& hub, const SlackApi& api);

// "&", "<" and ">" as entities: text the hub did not write cannot ping, link or mention.
std::string escape_slack_markup(std::string_view text);
// The same, and three backticks as three apostrophes, for text put inside a code block.
std::string escape_slack_text(std::string_view text);

}  // namespace qm::hub
