#pragma once
// The shared state of one `qm-hub serve`: built once at start-up and shared by every thread.
// Each table owns its lock (see util/lock_order.hpp for the order); callers get the tables'
// operations, never a lock. The hub itself holds no lock: it keeps the workflows that cross
// tables (signing in, the cut, emitting) and calls each table in turn. What happens to a
// conversation is not here: qm-hub/conversations owns that, above the hub.

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm-agents/tool_effects.hpp"
#include "qm-base/result.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/core/account_check.hpp"
#include "qm-hub/core/approval_table.hpp"
#include "qm-hub/core/box_key.hpp"
#include "qm-hub/core/desk_control.hpp"
#include "qm-hub/core/cut_hooks.hpp"
#include "qm-hub/core/desk_questions.hpp"
#include "qm-hub/core/event_log.hpp"
#include "qm-hub/core/file_tickets.hpp"
#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/core/keyed_calls.hpp"
#include "qm-hub/core/link_statuses.hpp"
#include "qm-hub/core/pairing_codes.hpp"
#include "qm-hub/core/rate_limiter.hpp"
#include "qm-hub/core/session_table.hpp"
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

// Senders whose pairing attempts are counted at once; beyond, the one heard from least recently
// is forgotten.
inline constexpr std::size_t kMostPairingSenders = 1024;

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
  LinkStatuses& links() noexcept { return links_; }
  CutHooks& cut_hooks() noexcept { return cut_hooks_; }
  DeskQuestions& desk_questions() noexcept { return desk_questions_; }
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

  // The remote-access cut: pairing codes go, then `ending` runs (it ends the pending approvals),
  // then the sessions are closed and the hooks run in registration order with no hub lock held.
  void cut_remote_access(const std::function<void()>& ending);
  void restore_remote_access();

  // The hub's part of one clock step at `now` (the wall clock read once for the whole step): (once
  // per clock hour) old idempotency records, and file tickets. Approvals and trusted modes are the
  // conversations'.
  void expire_due(int64_t now);
  // The wall clock as given, in milliseconds (negative before the Unix epoch).
  int64_t wall_now() const { return clock_(); }

  std::chrono::steady_clock::time_point monotonic_now() const { return steady_(); }
  const MonotonicClock& monotonic_clock() const noexcept { return steady_; }

  // The hub's wall clock in milliseconds, 0 before the Unix epoch.
  int64_t clock_ms() const { return std::max<int64_t>(0, clock_()); }

  bool is_cut() const noexcept { return cut_.load(); }
  bool is_stopping() const noexcept { return stopping_.load(); }
  void set_stopping() noexcept { stopping_.store(true); }

  void log(LogLevel level, std::string_view target, std::string_view text) const;

 private:
  Hub(HubParts& parts, std::string box_id, uint64_t event_seq);

  const qm::config::Paths paths_;
  const qm::config::HubSettings settings_;
  const BoxKey box_key_;
  const std::string box_id_;
  const std::string version_;
  const std::chrono::steady_clock::time_point started_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<AuditLog> audit_log_;
  const WallClock clock_;
  const LogSink log_;
  const MonotonicClock steady_;
  const std::shared_ptr<AccountCheck> verifier_;
  const std::shared_ptr<DeskControl> desk_;
  const std::optional<qm::agents::ToolEffects> tool_effects_;
  const uint32_t pair_limit_;

  ApprovalTable approvals_;
  RateLimiter limiter_;
  // Chat pairing counts each sender apart, and any stranger can be a new sender.
  RateLimiter pair_limiter_{kMostPairingSenders};
  PairingCodes pairing_codes_;
  SessionTable sessions_;
  EventLog events_;
  LinkStatuses links_;
  CutHooks cut_hooks_;
  DeskQuestions desk_questions_;
  FileTickets file_tickets_;
  KeyedCalls keyed_calls_;

  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> last_purge_{0};
};

}  // namespace qm::hub
