#pragma once
// The Telegram channel's start: one poller per bot token on this machine (a lock file), the token
// and the absence of a webhook checked with Telegram, the command menu published, and the three
// threads of the channel started: polling, handling and sending.

#include <chrono>
#include <memory>
#include <string>

#include "qm-base/expected.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/task_group.hpp"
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
};

// A started channel. The lock is held while it lives; its threads ("tg-poll", "tg-handle",
// "tg-send") end by themselves once `stop` is asked, the poller's long poll cut short.
class TelegramHandle {
 public:
  TelegramHandle(qm::base::UniqueFd lock, std::unique_ptr<qm::base::TaskGroup> tasks)
      : lock_(std::move(lock)), tasks_(std::move(tasks)) {}
  void stop() noexcept { tasks_->request_stop(); }
  qm::base::TaskGroup& tasks() noexcept { return *tasks_; }
  int lock_fd() const noexcept { return lock_.get(); }

 private:
  qm::base::UniqueFd lock_;
  std::unique_ptr<qm::base::TaskGroup> tasks_;
};

// "telegram-{first 12 hex digits of the token's SHA-256}.lock" in the hub's data directory.
std::string telegram_lock_path(const std::string& data_dir, const std::string& token);

// The error text says why the channel is off; link statuses on the way are set here.
[[nodiscard]] qm::base::expected<std::unique_ptr<TelegramHandle>, std::string> start_telegram(
    const std::shared_ptr<Conversations>& conversations, TelegramOptions options);

}  // namespace qm::hub
