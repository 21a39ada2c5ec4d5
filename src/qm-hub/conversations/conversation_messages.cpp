// The bookkeeping of a conversation's messages and of its worker: the only writers of message
// rows and of the "message.out", "message.updated" and "message.delta" events, and of the state, last and session a
// worker causes. None of these fails towards its caller.
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {
namespace {

using qm::proto::ConversationState;
using qm::proto::MessageInfo;
using qm::proto::Object;
using qm::proto::Value;

void announce_row(Hub& hub, const ConversationUpdate& written) {
  if (written && *written) hub.emit_conversation_updated((*written)->info);
}

void change_outcome(Hub& hub, const std::string& conversation, const std::string& id, ToolCallOutcome outcome) {
  if (auto m = hub.store().set_message_outcome(id, outcome))
    (void)hub.emit_event(conversation, "message.updated", qm::proto::serialize_message_info(*m), true);
}

MessageInfo outgoing(Hub& hub, const std::string& conversation, const std::optional<std::string>& id,
                     qm::proto::Role role, qm::proto::Trust trust, const std::string& sender, const std::string& text) {
  MessageInfo m;
  m.id = id ? *id : new_id("m");
  m.conversation = conversation;
  m.role = role;
  m.trust = trust;
  m.sender = sender;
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

std::string Conversations::post(const std::string& conversation, const std::optional<std::string>& id,
                                qm::proto::Role role, qm::proto::Trust trust, const std::string& sender,
                                const std::string& text) {
  MessageInfo m = outgoing(*hub_, conversation, id, role, trust, sender, text);
  store_out(*hub_, m);
  if (role == qm::proto::Role::assistant) {
    auto row = hub_->store().get_conversation(conversation);
    set_state(conversation, row ? row->info.state : ConversationState::idle, text);
  }
  return m.id;
}

void Conversations::tool_use(const std::string& conversation, const std::string& call, const std::string& key,
                             const std::string& tool, const std::string& summary) {
  tool_calls_.hold(conversation, ToolCallLinks::Held{call, key, tool, summary});
  post_due_tool_calls(conversation);
}

void Conversations::tool_result(const std::string& conversation, const std::string& call) {
  tool_calls_.result_came(conversation, call);
  post_due_tool_calls(conversation);
}

void Conversations::post_due_tool_calls(const std::string& conversation) {
  OrderedLock lock(tool_call_posts_);
  for (const auto& call : tool_calls_.take_due(conversation)) {
    MessageInfo m = outgoing(*hub_, conversation, std::nullopt, qm::proto::Role::tool,
                             qm::proto::Trust::tool_output, call.tool, call.summary);
    m.outcome = tool_calls_.posting(conversation, call, m.id);
    store_out(*hub_, m);
    while (auto changed = tool_calls_.stored(conversation, m.id)) change_outcome(*hub_, conversation, m.id, *changed);
  }
}

uint64_t Conversations::tool_call_requested(const std::string& conversation, const std::string& tool,
                                            const qm::proto::Value& input) {
  return tool_calls_.requested(conversation, tool_call_key(tool, input));
}

void Conversations::show_tool_call_outcome(const std::string& conversation, uint64_t ticket,
                                           ToolCallOutcome outcome) {
  if (auto id = tool_calls_.decided(conversation, ticket, outcome)) change_outcome(*hub_, conversation, *id, outcome);
  // The first answer lets the call's message out, showing it.
  post_due_tool_calls(conversation);
}

void Conversations::post_notice(const std::string& conversation, const std::string& text) {
  (void)post(conversation, std::nullopt, qm::proto::Role::system, qm::proto::Trust::owner_typed, "hub", text);
}

void Conversations::delta(const std::string& conversation, const std::string& id, const std::string& text) {
  (void)hub_->emit_event(conversation, "message.delta", Value(Object{{"id", id}, {"text", text}}), false);
}

void Conversations::set_state(const std::string& conversation, ConversationState state,
                              const std::optional<std::string>& last) {
  announce_row(*hub_, hub_->store().update_conversation_state(conversation, last, state));
}

void Conversations::turn_ended(const std::string& conversation) {
  tool_calls_.release_all(conversation);
  post_due_tool_calls(conversation);
  running_turns_.clear(conversation);
  const bool waiting = hub_->approvals().has_pending(conversation);
  set_state(conversation, waiting ? ConversationState::waiting : ConversationState::idle, std::nullopt);
}

void Conversations::ended(const std::string& conversation, const std::shared_ptr<Worker>& worker,
                          const std::string& why) {
  // Its map entry goes only while it still holds that worker, so a late report never removes a
  // successor; nor does it end the successor's turn or show the conversation idle while it works.
  const bool replaced = !workers_.remove_if(conversation, worker) && workers_.find(conversation) != nullptr;
  if (!replaced) {
    running_turns_.clear(conversation);
    tool_calls_.release_all(conversation);
    post_due_tool_calls(conversation);
    tool_calls_.forget(conversation);
  }
  (void)hub_->audit("worker.ended", "hub", "hub", conversation, Value(Object{{"why", why}}));
  // A message that arrived meanwhile may have started a successor already: its state stands.
  if (!replaced && workers_.find(conversation) == nullptr) set_state(conversation, ConversationState::idle, std::nullopt);
}

void Conversations::audited(const std::string& conversation, const std::string& kind, const std::string& actor,
                            const std::string& channel, Value data) {
  (void)hub_->audit(kind, actor, channel, conversation, data);
}

void Conversations::session(const std::string& conversation, const std::string& session_id) {
  announce_row(*hub_, hub_->store().update_conversation_session(conversation, session_id));
}

}  // namespace qm::hub
