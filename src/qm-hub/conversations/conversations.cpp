#include "qm-hub/conversations/conversations.hpp"

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::ConversationState;
using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::Value;

OpError no_conversation(const std::string& id) {
  return op_error(ErrorCode::not_found, fmt::format("no conversation {}", id));
}

}  // namespace

std::shared_ptr<Conversations> Conversations::create(std::shared_ptr<Hub> hub, std::shared_ptr<Launcher> launcher) {
  return std::shared_ptr<Conversations>(new Conversations(std::move(hub), std::move(launcher)));
}

Conversations::Conversations(std::shared_ptr<Hub> hub, std::shared_ptr<Launcher> launcher)
    : hub_(std::move(hub)),
      launcher_(std::move(launcher)),
      creation_(hub_->store()),
      trusted_modes_(hub_->monotonic_clock()) {}

OpOutcome<StoredConversation> Conversations::open_row(const std::string& conversation) {
  auto row = hub_->store().get_conversation(conversation);
  if (!row) return qm::base::unexpected(no_conversation(conversation));
  if (row->info.state == ConversationState::closed)
    return qm::base::unexpected(op_error(ErrorCode::conflict, "the conversation is closed"));
  return std::move(*row);
}

qm::proto::StopResult Conversations::stop(const Caller& caller, const std::optional<std::string>& which) {
  Hub& hub = *hub_;
  const int64_t now = hub.clock_ms();
  qm::proto::StopResult result;
  // The all form visits the conversations that have a worker at this moment.
  const std::vector<std::string> targets = which ? std::vector<std::string>{*which} : workers_.conversations();
  for (const auto& id : targets) {
    // Stopped outside the map's lock: a worker may end or be replaced meanwhile.
    if (auto worker = workers_.find(id)) {
      worker->stop();
      result.stopped.push_back(id);
    }
    // Stop sets the state itself, below.
    if (which) end_expired(hub.approvals().expire_conversation(id), true, false);
    (void)hub.store().update_conversation_on_stop(id);
    turn_taint_.clear(id);
    running_turns_.clear(id);
    auto stamped = hub.store().update_conversation_stopped_at(id, now);
    if (stamped && *stamped) hub.emit_conversation_updated((*stamped)->info);
  }
  if (!which) end_expired(hub.approvals().expire_all(), true, false);

  Value::Array stopped(result.stopped.begin(), result.stopped.end());
  (void)hub.audit("stop", caller.actor(), caller.channel(), which,
                  Value(Object{{"all", !which}, {"stopped", Value(std::move(stopped))}}));
  return result;
}

OpOutcome<qm::proto::ConversationInfo> Conversations::bind(const Caller& caller, const std::string& id,
                                                          qm::proto::TargetKind kind,
                                                          std::optional<std::string> reference) {
  Hub& hub = *hub_;
  // The old target's worker ends before the row points elsewhere; the next message starts one
  // for the new target.
  if (auto worker = workers_.take(id)) worker->close();
  auto updated = hub.store().update_conversation_target(id, kind, reference);
  if (!updated) return qm::base::unexpected(op_error(ErrorCode::internal, updated.error()));
  if (!*updated) return qm::base::unexpected(op_error(ErrorCode::not_found, "gone"));

  (void)hub.audit("conversation.bind", caller.actor(), caller.channel(), id,
                  Value(Object{{"target", std::string(qm::base::word_of(kind))},
                               {"reference", reference ? Value(*reference) : Value()}}));
  hub.emit_conversation_updated((*updated)->info);
  return (*updated)->info;
}

OpOutcome<qm::proto::ConversationInfo> Conversations::close(const Caller& caller, const std::string& id) {
  Hub& hub = *hub_;
  auto row = hub.store().get_conversation(id);
  if (!row) return qm::base::unexpected(no_conversation(id));

  // Taken out of the map and released outside its lock.
  if (auto worker = workers_.take(id)) worker->close();
  // Nobody is left to act on their answers; closing announces the end by itself.
  end_expired(hub.approvals().expire_conversation(id), false, false);
  turn_taint_.clear(id);
  running_turns_.clear(id);
  // Only the deadline ends: the stored mode stays, so the clock finds nothing to write back.
  trusted_modes_.end(id);

  auto closed = hub.store().update_conversation_closed(id);
  if (!closed) return qm::base::unexpected(op_error(ErrorCode::internal, closed.error()));
  const qm::proto::ConversationInfo& info = *closed ? (*closed)->info : row->info;

  (void)hub.audit("conversation.close", caller.actor(), caller.channel(), id, Value(Object{}));
  hub.emit_event(id, "conversation.closed", qm::proto::serialize_conversation_info(info), true);
  return info;
}

}  // namespace qm::hub
