/*
 * Writes the hub's and the worker's messages into a conversation and keeps its stored state in
 * step. Outgoing messages are built by outgoing, emitted as "message.out" and then stored with
 * that event's sequence number. Tool-use messages take their outcome from the hub's tool-call
 * tracker, which links tickets to message ids, so later outcomes are written to the stored message
 * and emitted as "message.updated". State changes go through the store and are announced only when
 * the store returns an updated row.
 */
#include "qm-hub/ops/conversation_messages.hpp"

#include "qm-hub/util/random.hpp"

namespace qm::hub {
namespace {

using qm::proto::ConversationState;
using qm::proto::MessageInfo;
using qm::proto::Object;
using qm::proto::Value;

void announce(Hub& hub, const ConversationUpdate& written) {
  // Emits only when the update and the row inside it are both present.
  if (written && *written) hub.emit_conversation_updated((*written)->info);
}

void change_outcome(Hub& hub, const std::string& conversation, const std::string& id, ToolCallOutcome outcome) {
  // Written to the store first, and emitted only when the store returns the updated message.
  if (auto m = hub.store().set_message_outcome(id, outcome))
    (void)hub.emit_event(conversation, "message.updated", qm::proto::serialize_message_info(*m), true);
}

MessageInfo outgoing(Hub& hub, const std::string& conversation, const std::optional<std::string>& id,
                     qm::proto::Role role, qm::proto::Trust trust, const std::string& sender, const std::string& text) {
  MessageInfo m;
  // A given id is reused; otherwise a new one is made with prefix "m".
  m.id = id ? *id : new_id("m");
  m.conversation = conversation;
  m.role = role;
  m.trust = trust;
  m.sender = sender;
  // Only the sender "hub" gets channel "hub"; every other sender is filed under "worker".
  m.channel = sender == "hub" ? "hub" : "worker";
  m.text = text;
  m.ts = hub.clock_ms();
  return m;
}

void store_out(Hub& hub, const MessageInfo& m) {
  // The event goes first: a client may see the message before history lists it.
  const uint64_t seq = hub.emit_event(m.conversation, "message.out", qm::proto::serialize_message_info(m), true);
  (void)hub.store().insert_message(m, seq);
}

}  // namespace

std::string post_message_out(Hub& hub, const std::string& conversation, const std::optional<std::string>& id,
                             qm::proto::Role role, qm::proto::Trust trust, const std::string& sender,
                             const std::string& text) {
  MessageInfo m = outgoing(hub, conversation, id, role, trust, sender, text);
  store_out(hub, m);
  // An assistant reply becomes the conversation's last text while its state is kept; a
  // conversation with no row is set idle.
  if (role == qm::proto::Role::assistant) {
    auto row = hub.store().get_conversation(conversation);
    set_conversation_state(hub, conversation, row ? row->info.state : ConversationState::idle, text);
  }
  return m.id;
}

void post_tool_use(Hub& hub, const std::string& conversation, const std::string& key, const std::string& tool,
                   const std::string& summary) {
  MessageInfo m = outgoing(hub, conversation, std::nullopt, qm::proto::Role::tool, qm::proto::Trust::tool_output, tool,
                           summary);
  // posting links the key to this message id and gives the outcome already known for it.
  m.outcome = hub.tool_calls().posting(conversation, key, m.id);
  // Once the message is stored, each outcome the tracker reports for it is written and emitted in
  // turn, until it reports no more.
  store_out(hub, m);
  while (auto changed = hub.tool_calls().stored(conversation, m.id)) change_outcome(hub, conversation, m.id, *changed);
}

void show_tool_call_outcome(Hub& hub, const std::string& conversation, uint64_t ticket, ToolCallOutcome outcome) {
  // When the ticket is not yet linked to a message, decided gives no id and nothing is written
  // here.
  if (auto id = hub.tool_calls().decided(conversation, ticket, outcome)) change_outcome(hub, conversation, *id, outcome);
}

// Sent with false as the last argument, unlike the message.out and message.updated events, which
// pass true.
void emit_message_delta(Hub& hub, const std::string& conversation, const std::string& id, const std::string& text) {
  (void)hub.emit_event(conversation, "message.delta", Value(Object{{"id", id}, {"text", text}}), false);
}

void set_conversation_state(Hub& hub, const std::string& conversation, ConversationState state,
                            const std::optional<std::string>& last) {
  announce(hub, hub.store().update_conversation_state(conversation, last, state));
}

void refresh_conversation_state(Hub& hub, const std::string& conversation) {
  // The running turn is cleared first; the state is then waiting if any approval is pending, else
  // idle, with the last text unchanged.
  hub.running_turns().clear(conversation);
  const bool waiting = hub.approvals().has_pending(conversation);
  set_conversation_state(hub, conversation, waiting ? ConversationState::waiting : ConversationState::idle,
                         std::nullopt);
}

void worker_ended(Hub& hub, const std::string& conversation, const std::shared_ptr<Worker>& ended,
                  const std::string& why) {
  (void)hub.workers().remove_if(conversation, ended);
  // The running turn and the tool-call links are dropped, and the state is set idle even when
  // approvals are still pending.
  hub.running_turns().clear(conversation);
  hub.tool_calls().forget(conversation);
  (void)hub.audit("worker.ended", "hub", "hub", conversation, Value(Object{{"why", why}}));
  set_conversation_state(hub, conversation, ConversationState::idle, std::nullopt);
}

// Marks the conversation's current turn as tainted in the hub's tracker.
void mark_turn_tainted(Hub& hub, const std::string& conversation) { hub.turn_taint().mark(conversation); }

// Audited with actor "claude" on channel "worker".
void audit_worker_action(Hub& hub, const std::string& conversation, const std::string& tool,
                         const std::string& summary) {
  (void)hub.audit("action", "claude", "worker", conversation, Value(Object{{"tool", tool}, {"summary", summary}}));
}

void set_conversation_session(Hub& hub, const std::string& conversation, const std::string& session) {
  // The new session is announced the same way as a state change.
  announce(hub, hub.store().update_conversation_session(conversation, session));
}

}  // namespace qm::hub
