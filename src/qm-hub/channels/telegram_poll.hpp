#pragma once
// Telegram's updates fetched by long polling: the position in the update stream kept in the hub
// database, every update handed on in Telegram's order, back-off on failures, and the end for good
// when Telegram refuses the token or another client polls.

#include <chrono>
#include <functional>
#include <stop_token>

#include "qm-base/channel.hpp"
#include "qm-hub/channels/telegram_api.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;

// One update each; no bound, so a slow handler never holds polling up.
using TelegramUpdates = qm::base::Channel<qm::proto::Value>;

// Updates fetched and not yet handled. A handler that falls behind holds the poll back rather
// than letting a flood of messages grow the queue: what is not fetched stays with Telegram.
inline constexpr std::size_t kMostWaitingUpdates = 1024;
inline constexpr std::chrono::milliseconds kPollStep{100};
inline constexpr std::chrono::seconds kPollLongestBackoff{30};
inline constexpr std::chrono::seconds kPollLongestWait{60};

// Sleeps one step of a wait; a real sleep when empty.
using PollSleep = std::function<void(std::chrono::milliseconds)>;

// Runs until `stop` is asked (which also cuts a long poll in progress short) or the hub stops
// (checked each cycle, and each step of a wait), or Telegram refuses the token (401, 404) or
// reports another poller (409). Does not close `updates`.
void telegram_poll_loop(Hub& hub, const TelegramApi& api, const std::stop_token& stop, std::chrono::seconds poll_timeout,
                        TelegramUpdates& updates, const PollSleep& sleep = {});

}  // namespace qm::hub
