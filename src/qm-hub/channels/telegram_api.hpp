#pragma once
// The Telegram Bot API as the channel calls it: one call per JSON method, the reading of every
// reply, the bot token kept out of every text, and the sending and editing of text messages with
// their plain-text and flood-control fallbacks. Stateless; any thread may call at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

inline constexpr std::string_view kTelegramTarget = "qm_hub::channels::telegram";
inline constexpr std::chrono::seconds kTelegramSendDeadline{20};
inline constexpr std::chrono::seconds kTelegramActionDeadline{10};
// The longest flood-control wait a send or an edit sits out.
inline constexpr std::chrono::seconds kTelegramLongestWait{30};

using TelegramSleep = std::function<void(std::chrono::seconds)>;

// Set at the channel's start; each of its threads holds a copy with that thread's stop.
struct TelegramApi {
  std::string api_base;  // scheme, host and an optional path prefix
  std::string token;
  LogSink log;          // the channel's warnings; dropped when empty
  TelegramSleep sleep;  // flood-control waits; a real sleep when empty
  // Cuts a call in progress and a flood-control wait short; a call cut by it warns of nothing.
  std::stop_token stop;
};

struct TelegramError {
  int64_t code = 0;  // Telegram's error_code, else the HTTP status, 0 when nothing was read
  std::string description;  // the token masked
  std::optional<uint64_t> retry_after;  // seconds
  bool operator==(const TelegramError&) const = default;
};

using TelegramResult = qm::base::expected<qm::proto::Value, TelegramError>;

// Every occurrence of the token, left to right, as "<token>"; an empty token masks nothing.
std::string mask_token(const TelegramApi& api, std::string_view text);
// "{base}/bot{token}/{method}", the base without its trailing "/".
std::string telegram_method_url(const TelegramApi& api, std::string_view method);
// Posts `body` as compact JSON to the method within `deadline`; the api's stop cuts the call short.
[[nodiscard]] TelegramResult telegram_api_call(const TelegramApi& api, std::string_view method,
                                               const qm::proto::Value& body, std::chrono::seconds deadline);
// The method's result (null when absent) when `ok` is the boolean true, whatever the status.
[[nodiscard]] TelegramResult telegram_parse_reply(const TelegramApi& api, HttpReply reply);

// A JSON integer in the signed 64-bit range; nothing for fractions, larger numbers and the rest.
std::optional<int64_t> telegram_integer(const qm::proto::Value* value);
// Decimal, "-" before a negative number, no sign otherwise.
std::string format_chat_id(int64_t id);

bool is_not_modified(std::string_view text);
// The new message's id, or nothing; a failure is logged once.
std::optional<int64_t> telegram_send_message(const TelegramApi& api, int64_t chat, std::string_view text, bool html,
                                             const std::optional<qm::proto::Value>& markup);
// Whether the message shows the text afterwards. Logs nothing.
bool telegram_edit_message(const TelegramApi& api, int64_t chat, int64_t message, std::string_view text, bool html,
                           const std::optional<qm::proto::Value>& markup);
// The one plain resend after a flood-control wait; nothing at once when `failed` asked for none.
std::optional<int64_t> telegram_send_after_wait(const TelegramApi& api, const qm::proto::Value& plain_body,
                                                const TelegramError& failed);

}  // namespace qm::hub
