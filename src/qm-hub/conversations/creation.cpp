// How a conversation comes into being.
#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::TargetKind;
using qm::proto::Value;

// Only these two profile names are accepted by create; a given profile outside them is refused
// with bad_request, while an absent profile stays unset on the row.
constexpr std::string_view kProfiles[] = {"default", "ops"};

// Joins the profile names for the refusal message, comma-separated; with the two listed it yields
// "default, ops".
std::string profile_words() {
  std::string out;
  for (std::string_view p : kProfiles) out += (out.empty() ? "" : ", ") + std::string(p);
  return out;
}

// The title used when the caller gives none: a pane target gets "Pane " plus its reference
// (nothing after the space when there is no reference), a work order gets "Work order", and a
// claude target falls through to the generic title.
std::string default_title(TargetKind kind, const std::optional<std::string>& reference) {
  switch (kind) {
    case TargetKind::pane:
      return fmt::format("Pane {}", reference.value_or(""));
    case TargetKind::ploverd:
      return "Work order";
    case TargetKind::claude:
      break;
  }
  return "New conversation";
}

}  // namespace

OpOutcome<StoredConversation> Conversations::create(const Caller& caller, TargetKind kind,
                                                    std::optional<std::string> reference,
                                                    std::optional<std::string> title, std::optional<std::string> chat,
                                                    std::optional<std::string> profile) {
  Hub& hub = *hub_;
  if (profile && std::ranges::find(kProfiles, *profile) == std::end(kProfiles))
    return qm::base::unexpected(op_error(ErrorCode::bad_request, fmt::format("no profile {}; use one of: {}", *profile,
                                                                        profile_words())));
  const int64_t now = hub.clock_ms();
  // Without an explicit chat, a chat caller's own chat key is built as "channel:user_id", e.g.
  // channel "tg" and user "42" give "tg:42"; device and desk callers leave the row without a chat.
  if (!chat)
    if (const auto* c = std::get_if<Caller::Chat>(&caller.who)) chat = fmt::format("{}:{}", c->channel, c->user_id);

  StoredConversation record;
  record.info.id = new_id("c");
  record.info.title = title ? std::move(*title) : default_title(kind, reference);
  record.info.origin = caller.channel();
  record.info.target = {kind, std::move(reference)};
  record.info.created = now;
  record.info.updated = now;
  // Every new conversation starts in ask mode and idle, with created and updated set from the same
  // clock reading.
  record.info.mode = qm::proto::AgentMode::ask;
  record.info.state = qm::proto::ConversationState::idle;
  record.chat = std::move(chat);
  record.profile = std::move(profile);

  const uint32_t most = hub.settings().limits.concurrent_conversations;
  // The open-conversation limit is checked and the row stored through creation_; the result is
  // full (with the current open count), failed (with an error), or admitted.
  Admission admitted = creation_.insert_within(record, most);
  if (admitted.kind == Admission::Kind::full)
    return qm::base::unexpected(op_error(
        ErrorCode::rate_limited,
        fmt::format("{} conversations are open (the most is {}); close one first", admitted.open, most)));
  if (admitted.kind == Admission::Kind::failed)
    return qm::base::unexpected(op_error(ErrorCode::internal, std::move(admitted.error)));

  // Only once the row is stored does it become the chat's current conversation; the results of
  // that write and of the audit are ignored, so creation still succeeds if either fails.
  if (record.chat) (void)hub.store().set_chat_current(*record.chat, record.info.id);
  (void)hub.audit("conversation.new", caller.actor(), caller.channel(), record.info.id,
              Value(Object{{"target", std::string(qm::base::word_of(kind))}, {"title", record.info.title}}));
  hub.emit_event(record.info.id, "conversation.created", qm::proto::serialize_conversation_info(record.info), true);
  return record;
}

}  // namespace qm::hub
