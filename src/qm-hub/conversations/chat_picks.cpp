// The commands that make or pick a conversation, for every road they come by.
#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::TargetKind;

// The most characters of a task kept as a work order's title.
constexpr std::size_t kOrderTitleChars = 60;

}  // namespace

OpOutcome<StoredConversation> Conversations::start_new(const Caller& caller, std::optional<std::string> profile,
                                                       std::optional<std::string> chat) {
  // Every start and pick needs the "chat" scope before anything is made or looked up.
  if (auto refused = require_scope(caller, "chat")) return qm::base::unexpected(*refused);
  return create(caller, TargetKind::claude, std::nullopt, std::nullopt, std::move(chat), std::move(profile));
}

OpOutcome<StoredConversation> Conversations::start_order(const Caller& caller, std::string_view task,
                                                         std::optional<std::string> chat) {
  if (auto refused = require_scope(caller, "chat")) return qm::base::unexpected(*refused);
  // Surrounding white space is dropped, so "  check the shop " becomes "check the shop", and a
  // task of only white space counts as empty.
  const std::string trimmed(qm::base::trim_white_space(task));
  // A work order without a task would start the gateway on nothing.
  if (trimmed.empty())
    return qm::base::unexpected(
        op_error(ErrorCode::bad_request, "/order needs the task: /order check the shop and fix it"));
  // The title is the trimmed task cut to 60 characters; the full trimmed task is what gets
  // delivered.
  auto made = create(caller, TargetKind::ploverd, std::nullopt, qm::base::truncate_text(trimmed, kOrderTitleChars),
                     std::move(chat), std::nullopt);
  if (!made) return made;
  // Delivered as it stands: a task that reads like a command is the work order's text.
  auto delivered = deliver(caller, made->info.id, trimmed, qm::proto::Trust::owner_typed, {});
  // A failed delivery reports its error even though the conversation now exists.
  if (!delivered) return qm::base::unexpected(delivered.error());
  return made;
}

OpOutcome<StoredConversation> Conversations::talk_to(const Caller& caller, std::string_view prefix,
                                                     std::optional<std::string> chat) {
  if (auto refused = require_scope(caller, "chat")) return qm::base::unexpected(*refused);
  auto row = find_open(prefix);
  // Without a chat the match is returned as it is, with nothing bound.
  if (!row || !chat) return row;
  Store& store = hub_->store();
  // The chat's current pick moves first; if that fails, nothing is bound and an internal error
  // comes back.
  if (auto set = store.set_chat_current(*chat, row->info.id); !set)
    return qm::base::unexpected(op_error(ErrorCode::internal, set.error()));
  // Where the conversation's messages are posted from now on; a failure leaves the old chat.
  if (auto bound = store.update_conversation_on_inbound(row->info.id, *chat); bound && *bound)
    return std::move(**bound);
  return row;
}

OpOutcome<StoredConversation> Conversations::find_open(std::string_view prefix) {
  auto matches = [&](std::string_view id) {
    // A prefix matches the raw id, or the id after each leading "c_" is removed, so "ab" and "c_a"
    // both match "c_ab12".
    if (id.starts_with(prefix)) return true;
    while (id.starts_with("c_")) id.remove_prefix(2);
    return id.starts_with(prefix);
  };
  std::optional<StoredConversation> found;
  for (auto& c : hub_->store().list_conversations(false)) {
    if (c.info.state == qm::proto::ConversationState::closed || !matches(c.info.id)) continue;
    // A second open match makes the prefix ambiguous; an empty prefix therefore fails whenever
    // more than one conversation is open.
    if (found)
      return qm::base::unexpected(
          op_error(ErrorCode::bad_request, fmt::format("{} matches more than one conversation", prefix)));
    found = std::move(c);
  }
  if (!found)
    return qm::base::unexpected(
        op_error(ErrorCode::not_found, fmt::format("no open conversation {}; /list shows them", prefix)));
  return std::move(*found);
}

}  // namespace qm::hub
