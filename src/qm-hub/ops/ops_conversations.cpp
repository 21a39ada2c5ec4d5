#include "qm-hub/ops/ops_conversations.hpp"

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/ops_reads.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {

namespace {

using qm::proto::ConversationState;
using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::TargetKind;
using qm::proto::Value;

constexpr std::size_t kMostTitleChars = 80;

struct Target {
  TargetKind kind{};
  std::optional<std::string> reference;
};

// How one operation reads its "target": the word when none is given, whether a work order may be
// named, and its refusals.
struct TargetRules {
  std::string_view default_word;
  bool ploverd = false;
  std::string_view missing_pane;  // a pane target without a usable "pane"
  std::string_view unknown;       // "{}": the word
};
constexpr TargetRules kNewTarget{"claude", true, "pane is required for a pane target", "unknown target {}"};
constexpr TargetRules kBindTarget{"pane", false, "pane is required", "cannot bind to {}"};

// A pane is a non-negative integer "pane" that the terminal application lists.
[[nodiscard]] qm::base::expected<Target, OpError> read_target(Hub& hub, const Value& args, const TargetRules& rules) {
  const std::string word = optional_str_arg(args, "target").value_or(std::string(rules.default_word));
  if (word == "claude") return Target{TargetKind::claude, std::nullopt};
  if (word == "ploverd" && rules.ploverd) return Target{TargetKind::ploverd, std::nullopt};
  if (word != "pane")
    return qm::base::unexpected(op_error(ErrorCode::bad_request, fmt::format(fmt::runtime(rules.unknown), word)));
  auto pane = optional_int_arg(args, "pane");
  if (!pane) return qm::base::unexpected(op_error(ErrorCode::bad_request, std::string(rules.missing_pane)));
  if (auto listed = ensure_pane_exists(hub, *pane); !listed) return qm::base::unexpected(listed.error());
  return Target{TargetKind::pane, std::to_string(*pane)};
}

// The worker of a conversation, taken out of the map and released outside its lock.
void close_worker(Hub& hub, const std::string& conversation) {
  if (auto worker = hub.workers().take(conversation)) worker->close();
}

OpError no_conversation(const std::string& id) {
  return op_error(ErrorCode::not_found, fmt::format("no conversation {}", id));
}

}  // namespace

qm::base::expected<void, OpError> ensure_pane_exists(Hub& hub, uint64_t pane) {
  auto listing = op_pane_list(hub);
  if (!listing) return qm::base::unexpected(listing.error());
  if (listing->is_array())
    for (const auto& tab : listing->as_array()) {
      const Value* id = tab.is_object() ? tab.find("id") : nullptr;
      if (id && id->kind() == Value::Kind::u64 && id->as_u64() == pane) return {};
    }
  return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no pane {}", pane)));
}

OpResult op_conversation_new(Hub& hub, const Caller& caller, const Value& args) {
  auto target = read_target(hub, args, kNewTarget);
  if (!target) return qm::base::unexpected(target.error());

  std::optional<std::string> title;
  if (auto given = optional_str_arg(args, "title")) {
    std::string cut = truncate_text(qm::base::trim_white_space(*given), kMostTitleChars);
    if (!cut.empty()) title = std::move(cut);
  }
  auto created = hub.create_conversation(caller, target->kind, std::move(target->reference), std::move(title),
                                         std::nullopt, optional_str_arg(args, "profile"));
  if (!created) return qm::base::unexpected(created.error());
  return qm::proto::serialize_conversation_info(created->info);
}

OpResult op_conversation_bind(Hub& hub, const Caller& caller, const Value& args) {
  auto id = require_str_arg(args, "id");
  if (!id) return qm::base::unexpected(id.error());
  auto row = hub.store().get_conversation(*id);
  if (!row) return qm::base::unexpected(no_conversation(*id));
  if (row->info.state == ConversationState::closed)
    return qm::base::unexpected(op_error(ErrorCode::conflict, "the conversation is closed"));

  auto target = read_target(hub, args, kBindTarget);
  if (!target) return qm::base::unexpected(target.error());

  // The old target's worker ends before the row points elsewhere; the next message starts one
  // for the new target.
  close_worker(hub, *id);
  auto updated = hub.store().update_conversation_target(*id, target->kind, target->reference);
  if (!updated) return qm::base::unexpected(op_error(ErrorCode::internal, updated.error()));
  if (!*updated) return qm::base::unexpected(op_error(ErrorCode::not_found, "gone"));

  (void)hub.audit("conversation.bind", caller.actor(), caller.channel(), *id,
                  Value(Object{{"target", std::string(qm::base::word_of(target->kind))},
                               {"reference", target->reference ? Value(*target->reference) : Value()}}));
  hub.emit_conversation_updated((*updated)->info);
  return qm::proto::serialize_conversation_info((*updated)->info);
}

OpResult op_conversation_close(Hub& hub, const Caller& caller, const std::string& id) {
  auto row = hub.store().get_conversation(id);
  if (!row) return qm::base::unexpected(no_conversation(id));

  close_worker(hub, id);
  // Nobody is left to act on their answers; closing announces the end by itself.
  hub.end_expired_approvals(hub.approvals().expire_conversation(id), false, false);
  hub.turn_taint().clear(id);
  hub.running_turns().clear(id);
  // Only the deadline ends: the stored mode stays, so the clock finds nothing to write back.
  hub.trusted_modes().end(id);

  auto closed = hub.store().update_conversation_closed(id);
  if (!closed) return qm::base::unexpected(op_error(ErrorCode::internal, closed.error()));
  const qm::proto::ConversationInfo& info = *closed ? (*closed)->info : row->info;

  (void)hub.audit("conversation.close", caller.actor(), caller.channel(), id, Value(Object{}));
  hub.emit_event(id, "conversation.closed", qm::proto::serialize_conversation_info(info), true);
  return qm::proto::serialize_conversation_info(info);
}

std::string_view conversation_state_word(ConversationState state) {
  switch (state) {
    case ConversationState::working:
      return "Working";
    case ConversationState::waiting:
      return "Waiting";
    case ConversationState::closed:
      return "Closed";
    case ConversationState::idle:
      break;
  }
  return "Idle";
}

std::string conversation_list_line(const qm::proto::ConversationInfo& conversation,
                                   const std::optional<std::string>& current) {
  return fmt::format("{}{} \u00b7 {} \u00b7 {}", current == conversation.id ? "> " : "  ", conversation.id,
                     conversation.title, conversation_state_word(conversation.state));
}

void add_conversation_operations(OperationRegistry& ops) {
  ops.add("conversation.new", {"chat", op_conversation_new});
  ops.add("conversation.bind", {"chat", op_conversation_bind});
  ops.add("conversation.close", {"chat", [](Hub& hub, const Caller& caller, const Value& args) -> OpResult {
                                   auto id = require_str_arg(args, "id");
                                   if (!id) return qm::base::unexpected(id.error());
                                   return op_conversation_close(hub, caller, *id);
                                 }});
}

}  // namespace qm::hub
