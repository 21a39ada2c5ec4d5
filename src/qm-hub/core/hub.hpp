#pragma once
// The shared state of one `qm-hub serve`: built once at start-up and shared by every thread.
// Each table owns its lock (see util/lock_order.hpp for the order); callers get operations,
// never a lock, and nothing that holds the session table's lock or a session's lock emits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-hub/core/account_check.hpp"
#include "qm-agents/hub/tool_call.hpp"
#include "qm-hub/core/approval_table.hpp"
#include "qm-hub/core/box_key.hpp"
#include "qm-hub/core/desk_control.hpp"
#include "qm-hub/core/file_ticket.hpp"
#include "qm-hub/core/pairing_codes.hpp"
#include "qm-hub/core/rate_limiter.hpp"
#include "qm-hub/core/session.hpp"
#include "qm-hub/core/worker.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/util/clock.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/server_frames.hpp"

namespace qm::hub {

enum class LogLevel { error, warn, info, debug };
// Where the hub core's log lines go: level, target ("qm_hub::hub") and text.
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;
// Monotonic time for deadlines that wall-clock changes must not move.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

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

struct ResumeResult {
  qm::proto::ResumeMode mode = qm::proto::ResumeMode::live;
  std::vector<std::string> frames;  // sent after the connected frame, in order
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

using Hook = std::function<void()>;

inline constexpr std::size_t kSubscriberCapacity = 8192;
inline constexpr uint64_t kReplayLimit = 5000;
inline constexpr uint64_t kKeptEvents = 5000;
inline constexpr uint64_t kTrimEvery = 1000;

class Hub {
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

  // Shared services.
  Store& store() noexcept { return *store_; }
  const std::shared_ptr<AuditLog>& audit_log() noexcept { return audit_log_; }
  ApprovalTable& approvals() noexcept { return approvals_; }
  RateLimiter& limiter() noexcept { return limiter_; }
  RateLimiter& pair_limiter() noexcept { return pair_limiter_; }
  uint32_t pair_limit() const noexcept { return pair_limit_; }
  PairingCodes& pairing_codes() noexcept { return pairing_codes_; }
  const std::shared_ptr<Launcher>& launcher() const noexcept { return launcher_; }

  // Event log and fan-out. Numbers, stores (unless persist is false), trims and fans out one
  // event; never waits for a client or a subscriber.
  uint64_t emit_event(std::optional<std::string> conversation, std::string kind, qm::proto::Value data,
                      bool persist);
  // A new internal subscriber (capacity 8192); dropping the receiver unsubscribes.
  Receiver<HubEvent> subscribe();
  uint64_t head_seq() const;
  qm::proto::ServerFrame hello_frame(std::string nonce);
  // What a session that signed in is sent after its connected frame; makes it live at head.
  ResumeResult resume_session(ClientSession& session, std::optional<uint64_t> last_seq,
                              const std::optional<std::string>& epoch);

  // Client sessions.
  std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>> subscribe_client(std::shared_ptr<SessionWaker> wake);
  void remove_session(uint64_t id);
  std::size_t count_signed_in_clients() const;
  // Asks every session to close with the reason; the number of sessions in the table.
  std::size_t disconnect_all(const std::string& reason);
  // Asks every session of that device to close; the number told.
  std::size_t kick_device(const std::string& device_id, const std::string& reason);

  // Workers by conversation. The map is locked only to look up, insert or take.
  std::shared_ptr<Worker> find_worker(const std::string& conversation) const;
  // Replaces a worker already there.
  void insert_worker(const std::string& conversation, std::shared_ptr<Worker> worker);
  std::shared_ptr<Worker> take_worker(const std::string& conversation);
  std::vector<std::string> worker_conversations() const;
  std::vector<std::shared_ptr<Worker>> take_workers();

  // Link statuses.
  void set_link_status(const std::string& name, std::string text);
  std::map<std::string, std::string> link_statuses() const;

  bool has_open_conversations();

  // Audit. The only writer of the audit log; a failure is logged and returned.
  [[nodiscard]] [[nodiscard]] qm::base::Result<void> audit(const std::string& kind, const std::string& actor,
                                                           const std::string& channel,
                                                           const std::optional<std::string>& conversation,
                                                           const qm::proto::Value& data);
  // For kinds outsiders can trigger at a high rate: beyond 30 a minute per kind, one
  // "audit.coalesced" entry stands for the rest.
  void audit_coalesced(const std::string& kind, const std::string& actor, const std::string& channel,
                       const qm::proto::Value& data);

  // Signing in and pairing.
  [[nodiscard]] [[nodiscard]] qm::base::Result<SignedIn> check_connect(const std::string& nonce,
                                                                       const qm::proto::ConnectFrame& frame,
                                                                       qm::proto::Via via,
                                                                       const std::optional<std::string>& tailnet_login);
  [[nodiscard]] qm::base::expected<qm::proto::PairResult, PairError> pair_device(const qm::proto::PairFields& request,
                                                                                 qm::proto::Via via);

  // The remote-access cut. Hooks run in registration order with no hub lock held.
  void cut_remote_access();
  void restore_remote_access();
  void on_cut(Hook hook);
  void on_uncut(Hook hook);

  // Runs a call that carries an idempotency key; such calls run one at a time, from looking up
  // the stored answer to storing the new one.
  template <class Fn>
  auto run_keyed(Fn&& fn) {
    std::lock_guard lock(idem_mu_);
    return fn();
  }

  // One clock step: expires approvals, trusted modes, (once per clock hour) old idempotency
  // records, and file tickets.
  void expire_due();

  // Modes, file tickets and the overrun of a session's queue.
  std::chrono::steady_clock::time_point monotonic_now() const { return steady_(); }
  // The stored mode, but trusted only while its deadline lies ahead; ask for an unknown conversation.
  qm::proto::AgentMode effective_mode(const std::string& conversation);
  // Minutes matter only for trusted: 10 when not given, 0 counts as 1, at most 120.
  void apply_mode(const Caller& caller, const std::string& conversation, qm::proto::AgentMode mode, bool with_minutes,
                  uint32_t minutes);
  // Replaces a ticket of the same text.
  void grant_file_ticket(std::string ticket, FileTicket grant);
  // The ticket, removed, when it is there, unexpired and of that direction; otherwise it stays.
  std::optional<FileTicket> take_file_ticket(const std::string& ticket, bool download);
  std::size_t file_ticket_count() const;
  struct OverrunGap {
    uint64_t after = 0;
    uint64_t head = 0;
    std::optional<std::string> disconnect;  // a close request that was among the discarded items
  };
  // Discards what is still queued for an overrun session and reads where its gap lies, with no
  // event numbered in between.
  OverrunGap discard_overrun(ClientSession& session, Receiver<SessionItem>& queue);
  // The hub's wall clock in milliseconds, 0 before the Unix epoch.
  int64_t clock_ms() const { return std::max<int64_t>(0, clock_()); }

  bool is_cut() const noexcept { return cut_.load(); }
  bool is_stopping() const noexcept { return stopping_.load(); }
  void set_stopping() noexcept { stopping_.store(true); }

  void log(LogLevel level, std::string_view target, std::string_view text) const;

 private:
  Hub(HubParts& parts, std::string box_id, uint64_t event_seq);

  // Offers an item to every session matching `pick`; the number told. Under the session table.
  std::size_t tell_sessions(const std::function<bool(const ClientSession&)>& pick, const std::string& reason);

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

  ApprovalTable approvals_;
  RateLimiter limiter_;
  RateLimiter pair_limiter_;
  const uint32_t pair_limit_;
  PairingCodes pairing_codes_;

  mutable OrderedMutex event_mu_{LockRank::events, "event log"};
  uint64_t event_seq_ = 0;        // the newest number handed out
  uint64_t event_reserved_ = 0;   // numbers up to here are recorded as handed out
  std::atomic<uint64_t> events_since_trim_{0};

  mutable OrderedMutex sessions_mu_{LockRank::sessions, "session table"};
  std::map<uint64_t, std::shared_ptr<ClientSession>> sessions_;
  std::atomic<uint64_t> next_session_id_{1};

  OrderedMutex subscribers_mu_{LockRank::subscribers, "subscribers"};
  std::vector<std::shared_ptr<qm::base::Channel<HubEvent>>> subscribers_;

  mutable OrderedMutex workers_mu_{LockRank::workers, "worker map"};
  std::unordered_map<std::string, std::shared_ptr<Worker>> workers_;

  mutable OrderedMutex links_mu_{LockRank::hub_table, "link statuses"};
  std::map<std::string, std::string> link_statuses_;

  const std::shared_ptr<AccountCheck> verifier_;
  OrderedMutex idem_mu_{LockRank::idempotency, "idempotency"};

  mutable OrderedMutex hooks_mu_{LockRank::hub_table, "cut hooks"};
  std::vector<Hook> on_cut_;
  std::vector<Hook> on_uncut_;

  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> last_purge_{0};

  // ---- The terminal application at the desk: its control client, its questions mirrored as
  // approvals, the turn taint and the tool effects that rating reads. ----
 public:
  const std::shared_ptr<DeskControl>& desk() const noexcept { return desk_; }
  const qm::agents::ToolEffects* tool_effects() const noexcept { return tool_effects_ ? &*tool_effects_ : nullptr; }
  bool is_turn_tainted(const std::string& conversation) const;
  std::size_t session_count() const;
  // Audits a freshly opened approval, marks its conversation waiting and emits "approval.asked".
  void announce_approval(const qm::proto::ApprovalInfo& info);
  // What follows an accepted answer: audit, events, the answer passed on to a mirrored desk question.
  void settle_approval(const qm::proto::ApprovalInfo& info, const Answerer& answerer);
  bool is_desk_question_mirrored(uint64_t question) const;
  void record_desk_question(uint64_t question, std::string approval);
  // Removes and returns the entries whose question is not in `pending`.
  std::vector<std::pair<uint64_t, std::string>> take_desk_questions_except(const std::vector<uint64_t>& pending);
  // Mirrored questions, and refusals still to be sent, exist.
  bool has_desk_questions() const;
  // Forgets the questions these approvals mirrored; the next desk tick refuses them at the desk.
  void refuse_desk_questions_of(const std::vector<qm::proto::ApprovalInfo>& ended);
  std::vector<uint64_t> take_desk_refusals();

 private:
  const std::shared_ptr<DeskControl> desk_;
  const std::optional<qm::agents::ToolEffects> tool_effects_;
  mutable OrderedMutex desk_mu_{LockRank::hub_table, "desk questions"};
  std::map<uint64_t, std::string> desk_questions_;
  std::vector<uint64_t> desk_refusals_;
  mutable OrderedMutex taint_mu_{LockRank::hub_table, "turn taint"};
  std::unordered_map<std::string, bool> turn_taint_;
  const MonotonicClock steady_;
  mutable OrderedMutex trusted_mu_{LockRank::trusted_modes, "trusted modes"};
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> trusted_until_;
  mutable OrderedMutex tickets_mu_{LockRank::file_tickets, "file tickets"};
  std::unordered_map<std::string, FileTicket> file_tickets_;
};

}  // namespace qm::hub
