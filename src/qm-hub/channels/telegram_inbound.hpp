#pragma once
// Telegram updates as the handler thread takes them: a message becomes an inbound chat message
// (its attachment taken into the hub's inbox first), a button press answers an approval, and the
// replies go back to the chat.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qm-hub/channels/inbound.hpp"
#include "qm-hub/channels/telegram_api.hpp"
#include "qm-hub/channels/telegram_tail_views.hpp"
#include "qm-hub/channels/voice.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Conversations;

inline constexpr std::size_t kCallbackAnswerChars = 190;
inline constexpr std::uint64_t kTelegramFileLimit = 20971520;
inline constexpr std::uint64_t kReadInLimit = 102400;
inline constexpr std::string_view kTranscribedName = "voice note, transcribed on this machine";

// What the handler thread works with.
struct TelegramContext {
  std::shared_ptr<Conversations> conversations;  // and through them the hub
  TelegramApi api;
  std::shared_ptr<TailViews> views;
  std::shared_ptr<Transcriber> transcriber;  // none: voice notes cannot be read here
};

struct TakenAttachment {
  std::vector<InboundFile> files;
  std::vector<std::string> notes;
};

void telegram_handle_update(const TelegramContext& ctx, const qm::proto::Value& update);
void telegram_handle_message(const TelegramContext& ctx, const qm::proto::Value& message);
// The text cut to 190 characters; the outcome is ignored.
void telegram_answer_callback(const TelegramApi& api, const std::string& query, std::string_view text, bool show_alert);

// Downloads the message's attachment into the inbox ("inbox/telegram" of the hub's data
// directory), audits it and makes it readable: a small text file's content, a voice note's
// transcript, or where the file was saved. `sender` is the user id as text.
TakenAttachment telegram_take_attachment(const TelegramContext& ctx, const qm::proto::Value& message,
                                         const std::string& sender, int64_t chat, bool forwarded);
// Whether the name ends, in any case, in a text file's extension.
bool is_text_like_file(std::string_view name);

}  // namespace qm::hub
