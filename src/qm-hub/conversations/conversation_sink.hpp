#pragma once
// What a worker reports about its conversation, and all it may do to it: the narrow seam between
// the workers and the one owner of conversations. A test double implements it without a hub.

#include <memory>
#include <optional>
#include <string>

#include "qm-hub/core/approval_table.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

class Worker;

class ConversationSink {
 public:
  virtual ~ConversationSink() = default;
  // A message out of the conversation (given `id`, or a new one); its id. The channel is "hub"
  // only for the sender "hub"; an assistant message also moves the conversation's `last`.
  virtual std::string post(const std::string& conversation, const std::optional<std::string>& id,
                           qm::proto::Role role, qm::proto::Trust trust, const std::string& sender,
                           const std::string& text) = 0;
  // The model asked for a tool (`call`: the call's id; `key`: `tool_call_key` of the call). Its
  // message is posted once it is known whether the call asks the owner: it then carries how the
  // call's permission request stands, so a call that waits for the owner, or was refused, never
  // reads as done.
  virtual void tool_use(const std::string& conversation, const std::string& call, const std::string& key,
                        const std::string& tool, const std::string& summary) = 0;
  // The result of call `call` came back: it went ahead.
  virtual void tool_result(const std::string& conversation, const std::string& call) = 0;
  // A piece of a message still being written; never stored.
  virtual void delta(const std::string& conversation, const std::string& id, const std::string& text) = 0;
  // The target's session id (and a claude target's reference with it).
  virtual void session(const std::string& conversation, const std::string& session_id) = 0;
  // A tool use of the current turn brought outside content in.
  virtual void tainted(const std::string& conversation) = 0;
  // One entry of the audit log about the worker's work; a refusing log is ignored.
  virtual void audited(const std::string& conversation, const std::string& kind, const std::string& actor,
                       const std::string& channel, qm::proto::Value data) = 0;
  // The turn in hand is over: waiting while an approval is pending, idle otherwise.
  virtual void turn_ended(const std::string& conversation) = 0;
  // The worker `worker` ended by itself (`why`); a report from a worker already replaced is
  // harmless.
  virtual void ended(const std::string& conversation, const std::shared_ptr<Worker>& worker,
                     const std::string& why) = 0;

  // What a target that keeps its own state reports besides (a work order).
  // Sets the state (a closed conversation stays closed) and, when given, `last`.
  virtual void set_state(const std::string& conversation, qm::proto::ConversationState state,
                         const std::optional<std::string>& last) = 0;
  // An "alert" event of the conversation, stored.
  virtual void alert(const std::string& conversation, qm::proto::Value data) = 0;
  // The target named its run: kept as the conversation's target reference, announced nowhere.
  virtual void run_named(const std::string& conversation, const std::string& run) = 0;
  // A question of the target for the owner (`request.conversation` names the conversation),
  // decided first by the conversation's mode with the request's tier and source and the turn's
  // taint. When the mode decides, its outcome comes back and nothing is opened; otherwise the
  // approval is opened and announced, nothing comes back, and `then` runs once it ends.
  virtual std::optional<ApprovalOutcome> ask_owner(ApprovalRequest request, ApprovalContinuation then) = 0;
};

// A notice of the hub into the conversation, where the owner reads what became of a turn.
inline void post_hub_notice(ConversationSink& sink, const std::string& conversation, const std::string& text) {
  (void)sink.post(conversation, std::nullopt, qm::proto::Role::system, qm::proto::Trust::owner_typed, "hub", text);
}

// The action a worker took, as the audit log names it.
inline void audit_action(ConversationSink& sink, const std::string& conversation, const std::string& tool,
                         const std::string& summary) {
  sink.audited(conversation, "action", "claude", "worker",
               qm::proto::Value(qm::proto::Object{{"tool", tool}, {"summary", summary}}));
}

}  // namespace qm::hub
