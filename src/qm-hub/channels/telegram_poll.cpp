/*
 * Long-polls getUpdates and hands each update, in Telegram's order, to the TelegramUpdates channel
 * for the handler thread. The first poll's offset comes from the value stored under
 * telegram_offset in the hub's meta table. The offset is stored again after every successful
 * batch, so a restart resumes past what was handed on. Every failure is classified by
 * telegram_failure. A lasting one reports the link down, audits channel.down and ends the loop.
 * Any other sets the link's status, waits for Telegram's retry_after or a doubling back-off in
 * steps that watch the stop token, then polls again.
 */
#include "qm-hub/channels/telegram_poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "qm-base/ascii.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr const char* kOffsetKey = "telegram_offset";

// A missing or unparsable stored offset gives 0.
int64_t stored_offset(Hub& hub) {
  const auto text = hub.store().meta_get(kOffsetKey);
  if (!text) return 0;
  return qm::base::parse_signed(*text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())
      .value_or(0);
}

// False when the stop came first.
bool wait_steps(const std::stop_token& stop, std::chrono::milliseconds total, const PollSleep& sleep) {
  // The wait is taken in steps of at most kPollStep, so a stop is noticed within one step. For
  // example, 250 ms sleeps 100, 100 and then 50.
  for (auto left = total; left.count() > 0; left -= kPollStep) {
    if (stop.stop_requested()) return false;
    const auto step = std::min(left, kPollStep);
    // A given sleep function replaces the real sleep.
    if (sleep) sleep(step);
    else std::this_thread::sleep_for(step);
  }
  return !stop.stop_requested();
}

}  // namespace

qm::base::LinkFailure telegram_failure(const TelegramError& error) {
  using qm::base::LinkFailure;
  // Code 0 and any 5xx are passing failures that are retried; 401, 404 and 409 are lasting.
  if (error.code == 0) return LinkFailure("cannot reach Telegram: " + error.description);
  if (error.code >= 500) return LinkFailure(fmt::format("cannot reach Telegram: HTTP {}: {}", error.code, error.description));
  if (error.code == 401 || error.code == 404)
    return LinkFailure::lasting("Telegram refused the token: " + error.description);
  if (error.code == 409) return LinkFailure::lasting("another client is polling this bot: " + error.description);
  std::optional<std::chrono::milliseconds> asked;
  // Telegram's retry_after is capped at an hour and kept as the asked pause. Other codes without
  // one leave the pause to the caller's back-off.
  if (error.retry_after) asked = std::chrono::seconds(std::min<uint64_t>(*error.retry_after, 3600));
  return LinkFailure(fmt::format("Telegram answered {}: {}", error.code, error.description), asked);
}

void telegram_poll_loop(Hub& hub, const TelegramApi& api, const std::stop_token& stop, std::chrono::seconds poll_timeout,
                        TelegramUpdates& updates, const PollReport& report, const PollSleep& sleep) {
  int64_t offset = stored_offset(hub);
  std::chrono::seconds backoff{1};
  bool failing = false;
  // This copy of the api carries the loop's stop token, so a stop can cut a long poll in flight.
  TelegramApi polling = api;
  polling.stop = stop;
  // A cut ends the loop through `stop`: the channel is stopped and started afresh at the restore.
  while (!stop.stop_requested() && !hub.is_stopping()) {
    const Value body(Object{{"offset", offset},
                            {"timeout", static_cast<int64_t>(poll_timeout.count())},
                            {"allowed_updates", Value::Array{Value("message"), Value("callback_query")}}});
    // The deadline is 20 s past the long-poll timeout, so a poll that Telegram holds open for the
    // full timeout does not time out first.
    auto got = telegram_api_call(polling, "getUpdates", body, poll_timeout + std::chrono::seconds(20));
    // A result that is no list is a failed poll like any other: dropping it and asking again at
    // once would spin as fast as the API answers.
    if (got && !got->is_array()) {
      TelegramError no_list;
      no_list.code = 200;
      no_list.description = "the result of getUpdates is not a list";
      got = qm::base::unexpected<TelegramError>(std::move(no_list));
    }
    if (got) {
      for (auto& update : got->as_array()) {
        const auto id = telegram_integer(update.find("update_id"));
        // One past the largest id seen; an id at the top of the range cannot move it further.
        const int64_t next = id ? (*id == std::numeric_limits<int64_t>::max() ? *id : *id + 1) : 1;
        offset = std::max(offset, next);
        // Each send waits at most kPollStep, so stop and hub shutdown are checked between tries.
        // The same update is retried until it is sent, and a closed channel ends the loop.
        for (;;) {
          if (stop.stop_requested() || hub.is_stopping()) return;
          const auto queued = updates.send(update, qm::base::Deadline::after(kPollStep));
          if (queued == qm::base::SendResult::closed) return;
          if (queued == qm::base::SendResult::sent) break;
        }
      }
      (void)hub.store().meta_set(kOffsetKey, format_chat_id(offset));
      backoff = std::chrono::seconds(1);
      // Only the first success after a run of failures puts the polling status back.
      if (failing && report.link) report.link->up(report.polling);
      failing = false;
      continue;
    }
    // A poll cut short by the stop is no failure to report.
    if (stop.stop_requested()) return;
    const TelegramError& error = got.error();
    const qm::base::LinkFailure failure = telegram_failure(error);
    if (failure.for_good) {
      // A lasting failure is reported with no time for a next poll.
      if (report.link) (void)report.link->failed(failure.why, failure, std::nullopt);
      const char* why = error.code == 409 ? "409 conflict: another poller or a webhook" : "the token was refused";
      (void)hub.audit("channel.down", "telegram", "telegram", std::nullopt, Value(Object{{"why", why}}));
      return;
    }
    // The wait is Telegram's retry_after, capped at an hour, or else the current back-off, and
    // never more than kPollLongestWait: a retry_after of 90 waits 60 s.
    const auto wait = std::min<std::chrono::seconds>(
        error.retry_after ? std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*error.retry_after, 3600)))
                          : backoff,
        kPollLongestWait);
    failing = true;
    if (report.link) (void)report.link->failed(failure.why, failure, wait);
    if (!wait_steps(stop, wait, sleep)) return;
    // The back-off doubles 1, 2, 4 and so on up to kPollLongestBackoff, even after a retry_after
    // wait, and a success resets it to 1 s.
    backoff = std::min(backoff * 2, kPollLongestBackoff);
  }
}

}  // namespace qm::hub
