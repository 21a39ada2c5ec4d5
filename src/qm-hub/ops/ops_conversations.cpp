/*
 * Turns conversation.new and conversation.bind arguments into a checked target, hands them to
 * Conversations, and registers those two with conversation.close under the chat scope. Both go
 * through read_target, and the two calls differ only by their TargetRules: the word used when none
 * is given, whether "ploverd" is accepted, and the refusal texts. A pane target is kept as its
 * pane number in decimal, and only after the desk confirms the pane is listed. The state word and
 * list line that chat replies share are also built here.
 */
#include "qm-hub/ops/ops_conversations.hpp"

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/desk_panes.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {

namespace {

using qm::proto::ConversationState;
using qm::proto::ErrorCode;
using qm::proto::TargetKind;

// Titles are trimmed of white space and then cut by truncate_text to at most this many characters.
constexpr std::size_t kMostTitleChars = 80;

// A checked target: only a pane target carries a reference, which is the pane number as text;
// claude and ploverd carry none.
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
// new defaults to claude and may name ploverd; bind defaults to pane and does not accept ploverd,
// so "ploverd" on bind falls through to the reply "cannot bind to ploverd".
constexpr TargetRules kNewTarget{"claude", true, "pane is required for a pane target", "unknown target {}"};
constexpr TargetRules kBindTarget{"pane", false, "pane is required", "cannot bind to {}"};

// A pane is a non-negative integer "pane" that the terminal application lists.
[[nodiscard]] OpOutcome<Target> read_target(Hub& hub, const std::optional<std::string>& given,
                                            const std::optional<uint64_t>& pane, const TargetRules& rules) {
  const std::string word = given.value_or(std::string(rules.default_word));
  if (word == "claude") return Target{TargetKind::claude, std::nullopt};
  if (word == "ploverd" && rules.ploverd) return Target{TargetKind::ploverd, std::nullopt};
  // Any other word is refused with the rules' unknown text, used as a runtime format string with
  // the word in its one placeholder; claude and an allowed ploverd return before this, so a "pane"
  // given with them is ignored.
  if (word != "pane")
    return qm::base::unexpected(op_error(ErrorCode::bad_request, fmt::format(fmt::runtime(rules.unknown), word)));
  if (!pane) return qm::base::unexpected(op_error(ErrorCode::bad_request, std::string(rules.missing_pane)));
  // The pane must be listed by the desk at this moment; the desk's error is passed on unchanged.
  if (auto listed = ensure_pane_exists(hub.desk().get(), *pane); !listed) return qm::base::unexpected(listed.error());
  return Target{TargetKind::pane, std::to_string(*pane)};
}

OpOutcome<qm::proto::ConversationInfo> new_conversation(Conversations& conversations, const Caller& caller,
                                                       const qm::proto::ConversationNewArgs& args) {
  auto target = read_target(conversations.hub(), args.target, args.pane, kNewTarget);
  if (!target) return qm::base::unexpected(target.error());

  std::optional<std::string> title;
  if (const auto& given = args.title) {
    std::string cut = truncate_text(qm::base::trim_white_space(*given), kMostTitleChars);
    // A title that is empty once trimmed becomes no title at all, rather than an empty one.
    if (!cut.empty()) title = std::move(cut);
  }
  auto created = conversations.create(caller, target->kind, std::move(target->reference), std::move(title),
                                      std::nullopt, args.profile);
  if (!created) return qm::base::unexpected(created.error());
  return std::move(created->info);
}

}  // namespace

OpOutcome<qm::proto::ConversationInfo> bind_conversation(Conversations& conversations, const Caller& caller,
                                                        const qm::proto::ConversationBindArgs& args) {
  // The conversation is opened before the target is read, so a missing id is reported even when
  // the target is also bad.
  auto row = conversations.open_row(args.id);
  if (!row) return qm::base::unexpected(row.error());
  auto target = read_target(conversations.hub(), args.target, args.pane, kBindTarget);
  if (!target) return qm::base::unexpected(target.error());
  return conversations.bind(caller, args.id, target->kind, std::move(target->reference));
}

// Idle is the fallback after the switch, so any value not matched by the three returning cases
// also reads as Idle.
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
  // Example: id "c1", title "Fix", state waiting and current "c1" give "> c1 · Fix · Waiting"; an
  // empty current never equals an id, so every line then starts with two blanks.
  return fmt::format("{}{} \u00b7 {} \u00b7 {}", current == conversation.id ? "> " : "  ", conversation.id,
                     conversation.title, conversation_state_word(conversation.state));
}

// Each handler captures the shared Conversations pointer and so shares ownership of it; the Hub
// argument goes unused because Conversations reaches the hub itself.
void add_conversation_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations) {
  using namespace qm::proto;
  ops.add<ConversationNewArgs, ConversationInfo>(
      "conversation.new", "chat", [conversations](Hub&, const Caller& caller, const ConversationNewArgs& args) {
        return new_conversation(*conversations, caller, args);
      });
  ops.add<ConversationBindArgs, ConversationInfo>(
      "conversation.bind", "chat", [conversations](Hub&, const Caller& caller, const ConversationBindArgs& args) {
        return bind_conversation(*conversations, caller, args);
      });
  ops.add<IdArgs, ConversationInfo>("conversation.close", "chat",
                                    [conversations](Hub&, const Caller& caller, const IdArgs& args) {
                                      return conversations->close(caller, args.id);
                                    });
}

}  // namespace qm::hub
