#pragma once
// Telegram's side of the chat frame: answers as Telegram HTML cut at 4096 characters (a long one as
// a preview and a file), streamed text cut at 4086, inline keyboards under approval questions,
// the "typing" sign of a working conversation and the live "/tail" views of panes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-hub/channels/chat_approvals.hpp"
#include "qm-hub/channels/chat_frame.hpp"
#include "qm-hub/channels/telegram_api.hpp"
#include "qm-hub/channels/telegram_tail_views.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class DeskControl;
class Hub;

inline constexpr std::size_t kStreamShownChars = 4086;
inline constexpr std::size_t kWholeAnswerChars = 12000;
inline constexpr std::size_t kPreviewChars = 3000;
inline constexpr std::size_t kChatPartChars = 4096;
inline constexpr std::size_t kPaneViewChars = 3500;
inline constexpr uint32_t kPaneViewLines = 40;

// The back-end over `api`; `desk` reads the panes of the live views.
std::unique_ptr<ChatBackend> telegram_chat(TelegramApi api, std::shared_ptr<DeskControl> desk,
                                           std::shared_ptr<TailViews> views);

// The Telegram chat that owns the conversation ("telegram:" and a signed decimal), or nothing.
std::optional<int64_t> telegram_conversation_chat(Hub& hub, const std::string& conversation);
// The chat ids of the paired Telegram accounts that are not revoked and whose user id is a
// number, oldest first.
std::vector<int64_t> telegram_owner_chats(Hub& hub);
// The whole text as the file answer.txt in the chat; failures are dropped.
void telegram_send_document(const TelegramApi& api, int64_t chat, std::string_view text);

// A question's text as Telegram shows it.
std::string telegram_question_text(const chat_work::Question& question, const ApprovalReach& reach);
// A settled question: its first seven lines, a blank line and the outcome.
std::string telegram_settled_text(std::string_view asked, std::string_view outcome);
// The inline keyboards of an approval question, and the empty one that removes the buttons.
qm::proto::Value telegram_keyboard(const std::vector<QuestionButton>& buttons);
qm::proto::Value approval_keyboard(const std::string& id);
qm::proto::Value deny_only_keyboard(const std::string& id);
qm::proto::Value empty_keyboard();

}  // namespace qm::hub
