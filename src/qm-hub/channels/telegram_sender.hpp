#pragma once
// The Telegram sender: hub events become Telegram messages. A conversation's answers go to the
// chat that owns it, streamed answers grow in one message edited in place, approval questions and
// alerts go to every paired account; between events it keeps typing indicators, streamed
// messages and live pane views up to date. Its maps belong to the one thread that runs it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qm-hub/channels/telegram_api.hpp"
#include "qm-hub/channels/telegram_tail_views.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;

inline constexpr std::size_t kStreamShownChars = 4086;
inline constexpr std::size_t kWholeAnswerChars = 12000;
inline constexpr std::size_t kPreviewChars = 3000;
inline constexpr std::size_t kChatPartChars = 4096;
inline constexpr std::size_t kPaneViewChars = 3500;
inline constexpr uint32_t kPaneViewLines = 40;
// Entries whose ending never came are let go after this long.
inline constexpr std::chrono::hours kStaleAfter{1};

struct StreamedMessage {
  std::optional<int64_t> message;  // none until a send succeeds
  std::string text;                // the answer so far
  std::string shown;               // what the last send or edit carried, uncut
  SteadyTime last;                 // the last send or edit
  int64_t chat = 0;
  SteadyTime touched;              // the last piece
};

struct ApprovalPrompt {
  int64_t chat = 0;
  int64_t message = 0;
  std::string text;
  bool operator==(const ApprovalPrompt&) const = default;
};

// The questions sent for one approval, and when to give up waiting for its outcome (wall ms).
struct PromptList {
  std::vector<ApprovalPrompt> prompts;
  int64_t drop_after = 0;
};

class TelegramSender {
 public:
  TelegramSender(std::shared_ptr<Hub> hub, TelegramApi api, std::shared_ptr<TailViews> views);

  Hub& hub() const noexcept { return *hub_; }
  const TelegramApi& api() const noexcept { return api_; }

  void render(std::string_view kind, const std::optional<std::string>& conversation, const qm::proto::Value& data);
  // Renders what has come in since, so a final answer or a question waits for one call of a pass
  // at most, not for the whole pass.
  using TakeWaiting = std::function<void()>;
  // The streamed-message, typing and live-view passes, in that order; `take_waiting` runs before
  // each of their calls.
  void run_passes(SteadyTime now, const TakeWaiting& take_waiting = {});
  void stream_pass(SteadyTime now, const TakeWaiting& take_waiting = {});
  void typing_pass(SteadyTime now, const TakeWaiting& take_waiting = {});
  void view_pass(SteadyTime now, const TakeWaiting& take_waiting = {});

  const std::map<std::string, StreamedMessage>& streams() const noexcept { return streams_; }
  const std::map<std::string, PromptList>& prompts() const noexcept { return prompts_; }
  const std::map<std::string, SteadyTime>& typing() const noexcept { return typing_; }
  // The most events the loop's subscription has held waiting, for the benchmark.
  std::size_t backlog_high() const noexcept { return backlog_high_.load(); }
  void note_backlog(std::size_t waiting) noexcept;

 private:
  void render_out(const std::string& conversation, const qm::proto::Value& data);
  void render_delta(const std::string& conversation, const qm::proto::Value& data, SteadyTime now);
  void render_updated(const std::string& conversation, const qm::proto::Value& data, SteadyTime now);
  void render_asked(const qm::proto::Value& data);
  void render_outcome(std::string_view kind, const qm::proto::Value& data);
  void render_alert(const qm::proto::Value& data);
  void drop_stale(SteadyTime now);

  const std::shared_ptr<Hub> hub_;
  const TelegramApi api_;
  const std::shared_ptr<TailViews> views_;
  std::map<std::string, StreamedMessage> streams_;
  std::map<std::string, PromptList> prompts_;
  std::map<std::string, SteadyTime> typing_;
  std::atomic<std::size_t> backlog_high_{0};
};

// Each cycle waits up to 250 ms for an event and renders it with those queued behind it (none
// while remote access is cut), then runs the passes, taking what queued up before each of their
// calls. Ends when the hub stops or `stop` is asked.
void telegram_send_loop(TelegramSender& sender, const std::stop_token& stop);
void telegram_render_event(TelegramSender& sender, std::string_view kind,
                           const std::optional<std::string>& conversation, const qm::proto::Value& data);
// The Telegram chat that owns the conversation ("telegram:" and a signed decimal), or nothing.
std::optional<int64_t> telegram_conversation_chat(Hub& hub, const std::string& conversation);
// The chat ids of the paired Telegram accounts that are not revoked and whose user id is a
// number, oldest first.
std::vector<int64_t> telegram_owner_chats(Hub& hub);
// The whole text as the file answer.txt in the chat; failures are dropped.
void telegram_send_document(const TelegramApi& api, int64_t chat, std::string_view text);

// The inline keyboards of an approval question, and the empty one that removes the buttons.
qm::proto::Value approval_keyboard(const std::string& id);
qm::proto::Value deny_only_keyboard(const std::string& id);
qm::proto::Value empty_keyboard();

}  // namespace qm::hub
