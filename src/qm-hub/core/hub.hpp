#pragma once
// The shared state of one `qm-hub serve`: built once at start-up and shared by every thread.
// Each table owns its lock (see util/lock_order.hpp for the order); callers get the tables'
// operations, never a lock. The hub itself holds no lock: it keeps the workflows that cross
// tables (modes, approvals, the cut, emitting) and calls each table in turn.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-agents/tool_effects.hpp"
#include "qm-base/result.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/core/account_check.hpp"
#include "qm-hub/core/approval_table.hpp"
#include "qm-hub/core/box_key.hpp"
#include "qm-hub/core/conversation_creation.hpp"
#include "qm-hub/core/conversation_flags.hpp"
#include "qm-hub/core/desk_control.hpp"
#include "qm-hub/core/cut_hooks.hpp"
#include "qm-hub/core/desk_questions.hpp"
#include "qm-hub/core/event_log.hpp"
#include "qm-hub/core/file_tickets.hpp"
#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/core/keyed_calls.hpp"
#include "qm-hub/core/link_statuses.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-hub/core/pairing_codes.hpp"
#include "qm-hub/core/rate_limiter.hpp"
#include "qm-hub/core/session_table.hpp"
#include "qm-hub/core/tool_call_links.hpp"
#include "qm-hub/core/trusted_modes.hpp"
#include "qm-hub/core/turn_taint.hpp"
#include "qm-hub/core/worker.hpp"
#include "qm-hub/core/worker_map.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/util/clock.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/server_frames.hpp"

namespace qm::hub {

// What start-up hands to the hub, moved in.
struct HubParts {
  qm::config::Paths paths;
  qm::config::HubSettings settings;
  std::optional<BoxKey> box_key;  // required
  std::string version = "0.1.0";
  std::shared_ptr<Store> store;         // required
  std::shared_ptr<AuditLog> audit_log;  // may be absent in tools that never audit
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<AccountCheck> verifier;  // only when an account is required
  WallClock clock;  // event times; the system clock when empty
  MonotonicClock steady;  // trusted-mode and file-ticket deadlines; steady_clock when empty
  LogSink log;      // standard error when empty
  std::shared_ptr<DeskControl> desk;  // absent: the application is never asked
  std::optional<qm::agents::ToolEffects> tool_effects;
};

// A device signed in by the connect check, and how its connection arrived.
struct SignedIn {
  Caller caller;
  qm::proto::Via via{};
};

// How a pairing declines. Only `locked`, `bad` and `internal` carry something for the caller.
struct PairError {
  enum class Kind { refused, locked, bad, internal };
  Kind kind = Kind::refused;
  uint64_t retry_secs = 0;  // locked
  std::string message;      // bad, internal
  bool operator==(const PairError&) const = default;
};

// Shared by reference count: threads that may outlive the serve command's own reference (a
// trusted-mode waiter, a worker) hold `shared_from_this()`, never a `Hub&`.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Fails only when the event numbering cannot be read: starting it again below a number
  // already handed out would let a client miss events.
  [[nodiscard]] static qm::base::Result<std::shared_ptr<Hub>> create(HubParts parts);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Identity and configuration.
  const std::string& version() const noexcept { return version_; }
  const std::string& box_id() const noexcept { return box_id_; }
  const BoxKey& box_key() const noexcept { return box_key_; }
  std::string box_public_key() const { return box_key_.public_key(); }
  const qm::config::HubSettings& settings() const noexcept { return settings_; }
  const qm::config::Paths& paths() const noexcept { return paths_; }
  std::chrono::steady_clock::time_point started() const noexcept { return started_; }
  uint32_t pair_limit() const noexcept { return pair_limit_; }
  const std::shared_ptr<Launcher>& launcher() const noexcept { return launcher_; }
  const std::shared_ptr<DeskControl>& desk() const noexcept { return desk_; }
  const qm::agents::ToolEffects* tool_effects() const noexcept { return tool_effects_ ? &*tool_effects_ : nullptr; }

  // The tables, each behind its own lock.
  Store& store() noexcept { return *store_; }
  const std::shared_ptr<AuditLog>& audit_log() noexcept { return audit_log_; }
  ApprovalTable& approvals() noexcept { return approvals_; }
  RateLimiter& limiter() noexcept { return limiter_; }
  RateLimiter& pair_limiter() noexcept { return pair_limiter_; }
  PairingCodes& pairing_codes() noexcept { return pairing_codes_; }
  SessionTable& sessions() noexcept { return sessions_; }
  EventLog& events() noexcept { return events_; }
  WorkerMap& workers() noexcept { return workers_; }
  LinkStatuses& links() noexcept { return links_; }
  CutHooks& cut_hooks() noexcept { return cut_hooks_; }
  DeskQuestions& desk_questions() noexcept { return desk_questions_; }
  TurnTaint& turn_taint() noexcept { return turn_taint_; }
  ToolCallLinks& tool_calls() noexcept { return tool_calls_; }
  // Conversations whose worker has a turn in hand: set when a message is handed over, cleared
  // when the turn or the worker ends.
  ConversationFlags& running_turns() noexcept { return running_turns_; }
  TrustedModes& trusted_modes() noexcept { return trusted_modes_; }
  FileTickets& file_tickets() noexcept { return file_tickets_; }
  KeyedCalls& keyed_calls() noexcept { return keyed_calls_; }

  // Emits one event through the event log (numbered, stored unless persist is false, fanned out).
  uint64_t emit_event(std::optional<std::string> conversation, std::string kind, qm::proto::Value data,
                      bool persist);
  // "conversation.updated" with the conversation's record, stored.
  void emit_conversation_updated(const qm::proto::ConversationInfo& conversation);
  qm::proto::ServerFrame hello_frame(std::string nonce);
  bool has_open_conversations();

  // Audit. The only writer of the audit log; a failure is logged and returned.
  [[nodiscard]] qm::base::Result<void> audit(const std::string& kind, const std::string& actor,
                                                           const std::string& channel,
                                                           const std::optional<std::string>& conversation,
                                                           const qm::proto::Value& data);
  // For kinds outsiders can trigger at a high rate: beyond 30 a minute per kind, one
  // "audit.coalesced" entry stands for the rest.
  void audit_coalesced(const std::string& kind, const std::string& actor, const std::string& channel,
                       const qm::proto::Value& data);

  // Signing in and pairing.
  [[nodiscard]] qm::base::Result<SignedIn> check_connect(const std::string& nonce,
                                                                       const qm::proto::ConnectFrame& frame,
                                                                       qm::proto::Via via,
                                                                       const std::optional<std::string>& tailnet_login);
  [[nodiscard]] qm::base::expected<qm::proto::PairResult, PairError> pair_device(const qm::proto::PairFields& request,
                                                                                 qm::proto::Via via);

  // The remote-access cut. Hooks run in registration order with no hub lock held.
  void cut_remote_access();
  void restore_remote_access();

  // One clock step: expires approvals, trusted modes, (once per clock hour) old idempotency
  // records, and file tickets.
  void expire_due();

  // Conversations. The one way a conversation comes into being: checks the profile ("default" or
  // "ops") and the open-conversation limit, stores, makes it the chat's current one, audits and
  // emits "conversation.created". The target arrives already checked.
  [[nodiscard]] qm::base::expected<StoredConversation, OpError> create_conversation(
      const Caller& caller, qm::proto::TargetKind kind, std::optional<std::string> reference,
      std::optional<std::string> title, std::optional<std::string> chat, std::optional<std::string> profile);

  // Modes.
  std::chrono::steady_clock::time_point monotonic_now() const { return steady_(); }
  // The stored mode, but trusted only while its deadline lies ahead; ask for an unknown conversation.
  qm::proto::AgentMode effective_mode(const std::string& conversation);
  // Minutes matter only for trusted: 10 when not given, 0 counts as 1, at most 120.
  void apply_mode(const Caller& caller, const std::string& conversation, qm::proto::AgentMode mode, bool with_minutes,
                  uint32_t minutes);

  // Approvals: audits a freshly opened approval, marks its conversation waiting and emits
  // "approval.asked".
  void announce_approval(const qm::proto::ApprovalInfo& info);
  // What follows approvals that expired: the desk questions they mirrored are refused at the next
  // desk tick; when `announce`, each gets "approval.expired"; when `resume`, each conversation
  // left with nothing pending stops waiting (stop and close set their own state instead).
  void end_expired_approvals(const std::vector<qm::proto::ApprovalInfo>& expired, bool announce,
                             bool resume = true);
  // Approvals that ran out of time (by the clock, or at a late answer): audited as
  // "approval.expired", then ended as above.
  void note_expired(const std::vector<qm::proto::ApprovalInfo>& expired);
  // What follows an accepted answer: audit, events, the answer passed on to a mirrored desk
  // question, the conversation's state.
  void settle_approval(const qm::proto::ApprovalInfo& info, const Answerer& answerer);
  // After an approval of the conversation ended by any path: once none is pending, a waiting
  // conversation goes back to working while a turn runs and to idle otherwise.
  void resume_after_approval(const std::string& conversation);

  // The hub's wall clock in milliseconds, 0 before the Unix epoch.
  int64_t clock_ms() const { return std::max<int64_t>(0, clock_()); }

  bool is_cut() const noexcept { return cut_.load(); }
  bool is_stopping() const noexcept { return stopping_.load(); }
  void set_stopping() noexcept { stopping_.store(true); }

  void log(LogLevel level, std::string_view target, std::string_view text) const;

 private:
  Hub(HubParts& parts, std::string box_id, uint64_t event_seq);

  // Forgets the desk questions these approvals mirrored; the next desk tick refuses them.
  void refuse_desk_questions_of(const std::vector<qm::proto::ApprovalInfo>& ended);

  const qm::config::Paths paths_;
  const qm::config::HubSettings settings_;
  const BoxKey box_key_;
  const std::string box_id_;
  const std::string version_;
  const std::chrono::steady_clock::time_point started_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<AuditLog> audit_log_;
  const std::shared_ptr<Launcher> launcher_;
  const WallClock clock_;
  const LogSink log_;
  const MonotonicClock steady_;
  const std::shared_ptr<AccountCheck> verifier_;
  const std::shared_ptr<DeskControl> desk_;
  const std::optional<qm::agents::ToolEffects> tool_effects_;
  const uint32_t pair_limit_;

  ApprovalTable approvals_;
  ConversationCreation conversation_creation_;
  RateLimiter limiter_;
  RateLimiter pair_limiter_;
  PairingCodes pairing_codes_;
  SessionTable sessions_;
  EventLog events_;
  WorkerMap workers_;
  LinkStatuses links_;
  CutHooks cut_hooks_;
  DeskQuestions desk_questions_;
  TurnTaint turn_taint_;
  ToolCallLinks tool_calls_;
  ConversationFlags running_turns_{"running turns"};
  TrustedModes trusted_modes_;
  FileTickets file_tickets_;
  KeyedCalls keyed_calls_;

  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> last_purge_{0};
};

}  // namespace qm::hub
