#pragma once
// The bookkeeping of a conversation's messages and of its worker: the only writers of message
// rows and of the "message.in", "message.out", "message.updated" and "message.delta" events, and of the state,
// last and session a worker causes. None of these fails towards its caller.

#include <memory>
#include <optional>
#include <string>

#include "qm-hub/core/hub.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

// Posts a message out of the conversation (given `id`, or a new one) and returns its id. The
// channel is "hub" only for the sender "hub"; an assistant message also moves `last`.
std::string post_message_out(Hub& hub, const std::string& conversation, const std::optional<std::string>& id,
                             qm::proto::Role role, qm::proto::Trust trust, const std::string& sender,
                             const std::string& text);

// Posts the message that shows a worker's tool call, standing as far as the call's permission
// request has been decided (`key`: `tool_call_key` of the call). A call that waits for the owner,
// or was refused, carries that in the message's outcome, so it never reads as done.
void post_tool_use(Hub& hub, const std::string& conversation, const std::string& key, const std::string& tool,
                   const std::string& summary);

// The permission request `ticket` (ToolCallLinks::requested) now stands at `outcome`: its call's
// message, once posted, shows it, stored and announced as "message.updated".
void show_tool_call_outcome(Hub& hub, const std::string& conversation, uint64_t ticket, ToolCallOutcome outcome);

// Announces a piece of a message still being written; never stored.
void emit_message_delta(Hub& hub, const std::string& conversation, const std::string& id, const std::string& text);

// Sets the state (a closed conversation stays closed) and, when given, `last`; announces the row.
void set_conversation_state(Hub& hub, const std::string& conversation, qm::proto::ConversationState state,
                            const std::optional<std::string>& last);

// After a turn: no turn runs any more; waiting while an approval of the conversation is pending,
// otherwise idle.
void refresh_conversation_state(Hub& hub, const std::string& conversation);

// The worker `ended` reports its end: its map entry goes only while it still holds that worker,
// so a late report never removes a successor. No turn runs any more; audits and sets idle either way.
void worker_ended(Hub& hub, const std::string& conversation, const std::shared_ptr<Worker>& ended,
                  const std::string& why);

// A tool use of the current turn brought outside content in.
void mark_turn_tainted(Hub& hub, const std::string& conversation);

// Audits one action a worker took; a refusing audit log is ignored.
void audit_worker_action(Hub& hub, const std::string& conversation, const std::string& tool,
                         const std::string& summary);

// Keeps the worker's session id (and a claude target's reference with it).
void set_conversation_session(Hub& hub, const std::string& conversation, const std::string& session);

}  // namespace qm::hub
