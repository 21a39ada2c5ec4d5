#pragma once
// The one owner of what happens to a conversation: it comes into being, a message arrives, a turn
// runs, a worker starts and ends, its mode changes, an approval of it opens and ends, it is
// stopped, re-bound and closed. Every change of a conversation's row goes through here, and so do
// the tables that follow a conversation's life (running workers, running turns, turn taint and
// trusted-mode deadlines, the links between tool calls and their permission requests). The operations, the admin socket and the chat commands are adapters
// over it; the workers report through its `ConversationSink` side.
//
// Holds one lock of its own, only to post tool-call messages in order; each table it owns keeps
// its own (see util/lock_order.hpp), and a worker is sent to, stopped and closed outside every lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-hub/conversations/conversation_creation.hpp"
#include "qm-hub/conversations/conversation_flags.hpp"
#include "qm-hub/conversations/conversation_sink.hpp"
#include "qm-hub/conversations/tool_call_links.hpp"
#include "qm-hub/conversations/trusted_modes.hpp"
#include "qm-hub/conversations/turn_taint.hpp"
#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/conversations/worker_map.hpp"
#include "qm-hub/core/approval_table.hpp"
#include "qm-hub/core/caller.hpp"
#include "qm-hub/core/op_error.hpp"
#include "qm-proto/records.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

class Hub;

// A message handed to its conversation: its id and the sequence number of its "message.in".
struct Delivered {
  std::string message;
  uint64_t seq = 0;
};

class Conversations final : public ConversationSink, public std::enable_shared_from_this<Conversations> {
 public:
  // `launcher` starts the worker of a conversation's target; none: no worker can start.
  static std::shared_ptr<Conversations> create(std::shared_ptr<Hub> hub, std::shared_ptr<Launcher> launcher);
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  Hub& hub() const noexcept { return *hub_; }

  // ---- coming into being ----

  // The one way a conversation comes into being: checks the profile ("default" or "ops") and the
  // open-conversation limit, stores, makes it the chat's current one, audits and emits
  // "conversation.created". The target arrives already checked.
  [[nodiscard]] OpOutcome<StoredConversation> create(const Caller& caller, qm::proto::TargetKind kind,
                                                     std::optional<std::string> reference,
                                                     std::optional<std::string> title, std::optional<std::string> chat,
                                                     std::optional<std::string> profile);

  // ---- the commands that make or pick a conversation: "/new", "/order", "/to" ----
  // The same on every road they come by (a chat, a message into a conversation): the caller needs
  // the chat scope. Given a chat (its key), the conversation becomes that chat's current one and
  // its messages are posted there.

  // A Claude Code conversation.
  [[nodiscard]] OpOutcome<StoredConversation> start_new(const Caller& caller, std::optional<std::string> profile,
                                                        std::optional<std::string> chat);
  // A work order titled and started by the task (white space trimmed); an empty task is refused.
  [[nodiscard]] OpOutcome<StoredConversation> start_order(const Caller& caller, std::string_view task,
                                                          std::optional<std::string> chat);
  // The open conversation `prefix` names (see `find_open`).
  [[nodiscard]] OpOutcome<StoredConversation> talk_to(const Caller& caller, std::string_view prefix,
                                                      std::optional<std::string> chat);
  // The one open conversation whose id, with or without its "c_", begins with `prefix`.
  [[nodiscard]] OpOutcome<StoredConversation> find_open(std::string_view prefix);

  // ---- messages in and out ----

  // What refuses a message before anything else looks at it: no conversation, a closed one, a
  // text over 64 KiB. A chat command is recognised only after this check.
  [[nodiscard]] OpOutcome<StoredConversation> admit(const std::string& conversation, const std::string& text);
  // The owner's message in: checked as `admit` does, then (chat scope) audited, stored, announced
  // and handed to the conversation's worker, launched when none runs.
  [[nodiscard]] OpOutcome<Delivered> deliver(const Caller& caller, const std::string& conversation,
                                             const std::string& text, qm::proto::Trust trust,
                                             const std::vector<std::string>& files);
  // A notice of the hub into the conversation.
  void post_notice(const std::string& conversation, const std::string& text);
  // Sets the state (a closed conversation stays closed) and, when given, `last`; announces the row.
  void set_state(const std::string& conversation, qm::proto::ConversationState state,
                 const std::optional<std::string>& last) override;

  // ---- stop, re-binding, closing ----

  // Tells the conversation's worker (none given: every running worker) to stop, expires the
  // approvals that waited on it (none given: every pending approval) and leaves it idle.
  qm::proto::StopResult stop(const Caller& caller, const std::optional<std::string>& which);
  // Points an open conversation at a checked target; the old target's worker ends first.
  [[nodiscard]] OpOutcome<qm::proto::ConversationInfo> bind(const Caller& caller, const std::string& conversation,
                                                            qm::proto::TargetKind kind,
                                                            std::optional<std::string> reference);
  // Closes it: its worker, pending approvals (without events), taint and trusted deadline end.
  [[nodiscard]] OpOutcome<qm::proto::ConversationInfo> close(const Caller& caller, const std::string& conversation);
  // Refuses a closed conversation: conflict "the conversation is closed"; not_found when missing.
  [[nodiscard]] OpOutcome<StoredConversation> open_row(const std::string& conversation);

  // ---- modes ----

  // The stored mode, but trusted only while its deadline lies ahead; ask for an unknown conversation.
  qm::proto::AgentMode effective_mode(const std::string& conversation);
  // The same for a row already read.
  qm::proto::AgentMode effective_mode(const StoredConversation& row);
  // Minutes matter only for trusted: 10 when not given, 0 counts as 1, at most 120.
  void apply_mode(const Caller& caller, const std::string& conversation, qm::proto::AgentMode mode,
                  bool with_minutes, uint32_t minutes);
  // A mode change asked by `caller`: `mode` is the word given (none: refused after the
  // conversation was found), `minutes` already capped. A chat account's trusted mode becomes an
  // approval for the owner's device, applied once allowed.
  [[nodiscard]] OpOutcome<qm::proto::ModeSetResult> set_mode(const Caller& caller, const std::string& conversation,
                                                             const std::optional<std::string>& mode, uint32_t minutes);
  // ---- tool calls ----

  // A permission request for a worker's tool call arrives: a ticket for its outcomes.
  uint64_t tool_call_requested(const std::string& conversation, const std::string& tool,
                               const qm::proto::Value& input);
  // The request `ticket` now stands at `outcome`: its call's message, once posted, shows it,
  // stored and announced as "message.updated".
  void show_tool_call_outcome(const std::string& conversation, uint64_t ticket, ToolCallOutcome outcome);

  // Whether the current turn brought outside content in.
  bool is_tainted(const std::string& conversation) const { return turn_taint_.is_tainted(conversation); }

  // ---- approvals ----

  // Audits a freshly opened approval, marks its conversation waiting and emits "approval.asked".
  void announce(const qm::proto::ApprovalInfo& info);
  // What follows an accepted answer: audit, events, the answer passed on to a mirrored desk
  // question, the conversation's state.
  void settle(const qm::proto::ApprovalInfo& info, const Answerer& answerer);
  // Approvals that ran out of time (by the clock, or at a late answer): audited as
  // "approval.expired", announced, and their conversations resumed.
  void note_expired(const std::vector<qm::proto::ApprovalInfo>& expired);
  // What follows approvals that ended unanswered: the desk questions they mirrored are refused at
  // the next desk tick; when `announce_each`, each gets "approval.expired"; when `resume`, each
  // conversation left with nothing pending stops waiting (stop and close set their own state).
  void end_expired(const std::vector<qm::proto::ApprovalInfo>& expired, bool announce_each, bool resume = true);
  // After an approval of the conversation ended by any path: once none is pending, a waiting
  // conversation goes back to working while a turn runs and to idle otherwise.
  void resume_after_approval(const std::string& conversation);

  // ---- the hub as a whole ----

  // One clock step: expires approvals and trusted modes, then the hub's own step.
  void expire_due();
  // The remote-access cut, ending every pending approval on the way.
  void cut_remote_access();
  // How many conversations have a worker now.
  std::size_t running_workers() const { return workers_.conversations().size(); }
  // Every worker, taken out of the map (the serve command's stop closes them).
  std::vector<std::shared_ptr<Worker>> take_all_workers() { return workers_.take_all(); }

  // ---- ConversationSink ----
  std::string post(const std::string& conversation, const std::optional<std::string>& id, qm::proto::Role role,
                   qm::proto::Trust trust, const std::string& sender, const std::string& text) override;
  void tool_use(const std::string& conversation, const std::string& call, const std::string& key,
                const std::string& tool, const std::string& summary) override;
  void tool_result(const std::string& conversation, const std::string& call) override;
  void delta(const std::string& conversation, const std::string& id, const std::string& text) override;
  void session(const std::string& conversation, const std::string& session_id) override;
  void tainted(const std::string& conversation) override { turn_taint_.mark(conversation); }
  void audited(const std::string& conversation, const std::string& kind, const std::string& actor,
               const std::string& channel, qm::proto::Value data) override;
  void turn_ended(const std::string& conversation) override;
  void ended(const std::string& conversation, const std::shared_ptr<Worker>& worker, const std::string& why) override;
  void alert(const std::string& conversation, qm::proto::Value data) override;
  void run_named(const std::string& conversation, const std::string& run) override;
  std::optional<ApprovalOutcome> ask_owner(ApprovalRequest request, ApprovalContinuation then) override;

  // The tables, for tests that plant a state.
  WorkerMap& workers() noexcept { return workers_; }
  TurnTaint& turn_taint() noexcept { return turn_taint_; }
  // Conversations whose worker has a turn in hand: set when a message is handed over, cleared
  // when the turn or the worker ends.
  ConversationFlags& running_turns() noexcept { return running_turns_; }
  TrustedModes& trusted_modes() noexcept { return trusted_modes_; }
  ToolCallLinks& tool_calls() noexcept { return tool_calls_; }

 private:
  Conversations(std::shared_ptr<Hub> hub, std::shared_ptr<Launcher> launcher);

  [[nodiscard]] qm::base::Result<std::shared_ptr<Worker>> find_or_launch(const StoredConversation& row);
  // Posts the conversation's held tool calls that may be posted now, in the order they were made.
  void post_due_tool_calls(const std::string& conversation);
  // A chat account's request for trusted mode, put to the owner's device.
  qm::proto::ModeSetResult request_trusted(const Caller& caller, const StoredConversation& row, uint32_t minutes);

  const std::shared_ptr<Hub> hub_;
  const std::shared_ptr<Launcher> launcher_;
  ConversationCreation creation_;
  WorkerMap workers_;
  TurnTaint turn_taint_;
  ConversationFlags running_turns_{"running turns"};
  TrustedModes trusted_modes_;
  ToolCallLinks tool_calls_;
  // One poster of tool-call messages at a time, so they are stored in the order the model made them.
  OrderedMutex tool_call_posts_{LockRank::tool_call_posts, "tool call posts"};
};

}  // namespace qm::hub
