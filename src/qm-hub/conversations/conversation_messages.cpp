// The bookkeeping of a conversation's messages and of its worker: the only writers of message
// rows and of the "message.out" and "message.delta" events, and of the state, last and session a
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

}  // namespace

std::string Conversations::post(const std::string& conversation, const std::optional<std::string>& id,
                                qm::proto::Role role, qm::proto::Trust trust, const std::string& sender,
                                const std::string& text) {
  Hub& hub = *hub_;
  MessageInfo m;
  m.id = id ? *id : new_id("m");
  m.conversation = conversation;
  m.role = role;
  m.trust = trust;
  m.sender = sender;
  m.channel = sender == "hub" ? "hub" : "worker";
  m.text = text;
  m.ts = hub.clock_ms();
  // The event goes first: a client may see the message before history lists it.
  const uint64_t seq = hub.emit_event(conversation, "message.out", qm::proto::serialize_message_info(m), true);
  (void)hub.store().insert_message(m, seq);
  if (role == qm::proto::Role::assistant) {
    auto row = hub.store().get_conversation(conversation);
    set_state(conversation, row ? row->info.state : ConversationState::idle, text);
  }
  return m.id;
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
  running_turns_.clear(conversation);
  const bool waiting = hub_->approvals().has_pending(conversation);
  set_state(conversation, waiting ? ConversationState::waiting : ConversationState::idle, std::nullopt);
}

void Conversations::ended(const std::string& conversation, const std::shared_ptr<Worker>& worker,
                          const std::string& why) {
  // Its map entry goes only while it still holds that worker, so a late report never removes a
  // successor.
  (void)workers_.remove_if(conversation, worker);
  running_turns_.clear(conversation);
  (void)hub_->audit("worker.ended", "hub", "hub", conversation, Value(Object{{"why", why}}));
  set_state(conversation, ConversationState::idle, std::nullopt);
}

void Conversations::audited(const std::string& conversation, const std::string& kind, const std::string& actor,
                            const std::string& channel, Value data) {
  (void)hub_->audit(kind, actor, channel, conversation, data);
}

void Conversations::session(const std::string& conversation, const std::string& session_id) {
  announce_row(*hub_, hub_->store().update_conversation_session(conversation, session_id));
}

}  // namespace qm::hub
