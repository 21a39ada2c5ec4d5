#include "qm-hub/ops/ops_messages.hpp"

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::Trust;
using qm::proto::Value;

constexpr uint64_t kMessageWindowSecs = 60;

}  // namespace

qm::proto::StopResult op_stop(Hub& hub, const Caller& caller, const std::optional<std::string>& conversation) {
  const int64_t now = hub.clock_ms();
  qm::proto::StopResult result;
  // The all form visits the conversations that have a worker at this moment.
  const std::vector<std::string> targets = conversation ? std::vector<std::string>{*conversation}
                                                        : hub.workers().conversations();
  for (const auto& id : targets) {
    // Stopped outside the map's lock: a worker may end or be replaced meanwhile.
    if (auto worker = hub.workers().find(id)) {
      worker->stop();
      result.stopped.push_back(id);
    }
    // Stop sets the state itself, below.
    if (conversation) hub.end_expired_approvals(hub.approvals().expire_conversation(id), true, false);
    (void)hub.store().update_conversation_on_stop(id);
    hub.turn_taint().clear(id);
    hub.running_turns().clear(id);
    auto stamped = hub.store().update_conversation_stopped_at(id, now);
    if (stamped && *stamped) hub.emit_conversation_updated((*stamped)->info);
  }
  if (!conversation) hub.end_expired_approvals(hub.approvals().expire_all(), true, false);

  Value::Array stopped(result.stopped.begin(), result.stopped.end());
  (void)hub.audit("stop", caller.actor(), caller.channel(), conversation,
                  Value(Object{{"all", !conversation}, {"stopped", Value(std::move(stopped))}}));
  return result;
}

OpResult op_message_send(Hub& hub, const Caller& caller, const Value& args, const MessageDelivery& deliver) {
  auto conversation = optional_str_arg(args, "conversation");
  if (!conversation) return qm::base::unexpected(op_error(ErrorCode::bad_request, "conversation is required"));
  auto text = optional_str_arg(args, "text");
  if (!text) return qm::base::unexpected(op_error(ErrorCode::bad_request, "text is required"));

  Trust trust = Trust::owner_typed;
  if (auto word = optional_str_arg(args, "trust"); word && *word != "owner-typed") {
    if (*word != "forwarded")
      return qm::base::unexpected(
          op_error(ErrorCode::bad_request, fmt::format("trust {} cannot be claimed by a client", *word)));
    trust = Trust::forwarded;
  }

  // Counted before anything looks at the conversation, under the key chat messages of this actor
  // share, so a message to a missing conversation counts too.
  const uint64_t now_secs = static_cast<uint64_t>(hub.clock_ms()) / 1000;
  if (auto refused = hub.limiter().hit("sender:" + caller.actor(), hub.settings().limits.messages_per_minute,
                                       kMessageWindowSecs, now_secs))
    return qm::base::unexpected(
        op_error(ErrorCode::rate_limited, fmt::format("slow down, try again in {} s", refused->retry_after)));

  std::vector<std::string> files;
  if (const Value* list = args.is_object() ? args.find("files") : nullptr; list && list->is_array())
    for (const auto& f : list->as_array())
      if (f.is_string()) files.push_back(f.as_string());
  return deliver(hub, caller, *conversation, *text, trust, files);
}

void add_message_operations(OperationRegistry& ops, MessageDelivery deliver) {
  ops.add("stop", {"chat", [](Hub& hub, const Caller& caller, const Value& args) -> OpResult {
                     // "all" true wins over a named conversation.
                     if (flag_arg(args, "all")) return qm::proto::to_json_value(op_stop(hub, caller, std::nullopt));
                     auto conversation = optional_str_arg(args, "conversation");
                     if (!conversation)
                       return qm::base::unexpected(op_error(ErrorCode::bad_request, "name a conversation, or all"));
                     return qm::proto::to_json_value(op_stop(hub, caller, conversation));
                   }});
  if (!deliver) return;
  ops.add("message.send", {"chat", [deliver = std::move(deliver)](Hub& hub, const Caller& caller,
                                                                   const Value& args) -> OpResult {
                             return op_message_send(hub, caller, args, deliver);
                           }});
}

}  // namespace qm::hub
