#pragma once
// The Telegram channel's start: one poller per bot token on this machine (a lock file), the token
// and the absence of a webhook checked with Telegram, the command menu published, and the three
// threads of the channel started: polling, handling and sending.

#include <chrono>
#include <memory>
#include <string>

#include <functional>
#include <optional>
#include <stop_token>

#include "qm-base/expected.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/link.hpp"
#include "qm-base/task_group.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/channels/chat_frame.hpp"
#include "qm-hub/channels/voice.hpp"

namespace qm::hub {

class Conversations;

inline constexpr std::chrono::seconds kTelegramStartDeadline{15};
inline constexpr const char* kAnotherPoller = "another process is already polling this bot";

struct TelegramOptions {
  std::string api_base;
  std::string token;
  std::chrono::seconds poll_timeout{50};
  std::shared_ptr<Transcriber> transcriber;  // none: voice notes are only saved
  // The questions posted before a cut, kept for the sender started after it; none: the sender's own.
  std::shared_ptr<PostedQuestions> questions = nullptr;
  // Cuts the start's calls short; once the channel runs, asking it asks the channel's threads to end.
  std::stop_token stop = {};
  // Where the poller reports; none: the hub's status and log, as the link's would.
  std::shared_ptr<qm::base::LinkReport> report = {};
  // Told the polling status once the start got through, before the first poll; none: the report is.
  std::function<void(std::string)> up = {};
};

// A started channel. The lock is held while it lives; its threads ("tg-poll", "tg-handle",
// "tg-send") end by themselves once `stop` is asked, the poller's long poll cut short.
class TelegramHandle {
 public:
  TelegramHandle(qm::base::UniqueFd lock, std::unique_ptr<qm::base::TaskGroup> tasks, const std::stop_token& stop)
      : lock_(std::move(lock)), tasks_(std::move(tasks)) {
    stopping_.emplace(stop, [group = tasks_.get()] { group->request_stop(); });
  }
  TelegramHandle(const TelegramHandle&) = delete;
  TelegramHandle& operator=(const TelegramHandle&) = delete;
  void stop() noexcept { tasks_->request_stop(); }
  qm::base::TaskGroup& tasks() noexcept { return *tasks_; }
  int lock_fd() const noexcept { return lock_.get(); }

 private:
  qm::base::UniqueFd lock_;
  // Going, it joins the threads within their deadline; the lock goes after them.
  std::unique_ptr<qm::base::TaskGroup> tasks_;
  std::optional<std::stop_callback<std::function<void()>>> stopping_;  // goes first
};

// "telegram-{first 12 hex digits of the token's SHA-256}.lock" in the hub's data directory.
std::string telegram_lock_path(const std::string& data_dir, const std::string& token);

// The failure says why the channel did not start, in words that fit the cause ("cannot reach
// Telegram: {}" when no answer came); it is for good only when Telegram refused the token (401,
// 404). Link statuses on the way are set here.
[[nodiscard]] qm::base::expected<std::unique_ptr<TelegramHandle>, qm::base::LinkFailure> start_telegram(
    const std::shared_ptr<Conversations>& conversations, TelegramOptions options);

// The Telegram channel as a link: the token resolved, voice notes prepared, the channel started;
// a start that fails is tried again with the links' back-off, and one Telegram refused the token
// for leaves it off. A cut or the stop ends the channel's threads; a restore starts it afresh.
std::shared_ptr<qm::base::Link> telegram_link(const std::shared_ptr<Conversations>& conversations,
                                              qm::config::Settings settings, qm::config::Paths paths);

}  // namespace qm::hub
