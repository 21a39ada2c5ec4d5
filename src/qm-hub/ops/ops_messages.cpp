/*
 * Registers stop and message.send under the chat scope. message.send first settles what trust a
 * client may claim, then counts the message against the sender's per-minute limit, and only then
 * hands it to message_in.
 */
#include "qm-hub/ops/ops_messages.hpp"

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/chat_commands.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Trust;

// The limiter window: messages_per_minute hits per 60 seconds for each actor.
constexpr uint64_t kMessageWindowSecs = 60;

}  // namespace

OpResult op_message_send(Conversations& conversations, const Caller& caller, const qm::proto::MessageSendArgs& args) {
  Hub& hub = conversations.hub();
  Trust trust = Trust::owner_typed;
  // A missing trust or "owner-typed" stays owner_typed; only "forwarded" lowers it, and any other
  // word is refused before the limit is counted.
  if (const auto& word = args.trust; word && *word != "owner-typed") {
    if (*word != "forwarded")
      return qm::base::unexpected(
          op_error(ErrorCode::bad_request, fmt::format("trust {} cannot be claimed by a client", *word)));
    trust = Trust::forwarded;
  }

  // Counted before anything looks at the conversation, under the key chat messages of this actor
  // share, so a message to a missing conversation counts too.
  const uint64_t now_secs = static_cast<uint64_t>(hub.clock_ms()) / 1000;
  // A refusal reports the limiter's retry_after, in seconds.
  if (auto refused = hub.limiter().hit("sender:" + caller.actor(), hub.settings().limits.messages_per_minute,
                                       kMessageWindowSecs, now_secs))
    return qm::base::unexpected(
        op_error(ErrorCode::rate_limited, fmt::format("slow down, try again in {} s", refused->retry_after)));

  return message_in(conversations, caller, args.conversation, args.text, trust, args.files);
}

void add_message_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations) {
  using qm::proto::StopArgs;
  ops.add<StopArgs, qm::proto::StopResult>(
      "stop", "chat",
      [conversations](Hub&, const Caller& caller, const StopArgs& args) -> OpOutcome<qm::proto::StopResult> {
        // "all" true wins over a named conversation.
        if (args.all) return conversations->stop(caller, std::nullopt);
        // Naming neither all nor a conversation is a bad request, rather than a stop of nothing.
        if (!args.conversation)
          return qm::base::unexpected(op_error(ErrorCode::bad_request, "name a conversation, or all"));
        return conversations->stop(caller, args.conversation);
      });
  ops.add<qm::proto::MessageSendArgs, qm::proto::Value>(
      "message.send", "chat", [conversations](Hub&, const Caller& caller, const qm::proto::MessageSendArgs& args) {
        return op_message_send(*conversations, caller, args);
      });
}

}  // namespace qm::hub
