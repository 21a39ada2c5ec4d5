#pragma once
// Telegram's updates fetched by long polling: the position in the update stream kept in the hub
// database, every update handed on in Telegram's order, back-off on failures, and the end for good
// when Telegram refuses the token or another client polls.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>

#include "qm-base/channel.hpp"
#include "qm-base/link.hpp"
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

// How a failed call of the Bot API reads as a link's failure: no answer, or an answer that is no
// answer at all (a gateway's 5xx), is "cannot reach Telegram"; 401 and 404 say the token is
// refused, which stands until the settings change; 409 that another client polls the bot; a
// pause Telegram asks for is kept.
qm::base::LinkFailure telegram_failure(const TelegramError& error);

// Where the poller says how it goes: the channel's link, and its status while polls succeed.
struct PollReport {
  std::shared_ptr<qm::base::LinkReport> link;
  std::string polling;  // "polling as @{bot}"
};

// Runs until `stop` is asked (which also cuts a long poll in progress short) or the hub stops
// (checked each cycle, and each step of a wait), or Telegram refuses the token (401, 404) or
// reports another poller (409). Each failed poll sets the link's status (why, and when it polls
// again), the first of a run and the refusal each log a line; the first poll that succeeds after
// failures puts the polling status back. Does not close `updates`.
void telegram_poll_loop(Hub& hub, const TelegramApi& api, const std::stop_token& stop, std::chrono::seconds poll_timeout,
                        TelegramUpdates& updates, const PollReport& report, const PollSleep& sleep = {});

}  // namespace qm::hub
