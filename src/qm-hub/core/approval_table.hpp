#pragma once
// The hub's one table of questions put to the owner. Each approval carries a hash of the exact
// action and a one-shot answer channel to its asker. The table emits no events and writes its
// rows under its own lock (table lock, then the database's); nothing is read back from the rows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qm-base/channel.hpp"
#include "qm-hub/core/session.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

// 1 reads, 2 changes, 3 needs the owner's signed device (or the desk), 4 never allowed.
using Tier = uint8_t;

struct ApprovalRequest {
  std::string summary;
  std::string requester;
  std::optional<std::string> conversation;
  std::optional<std::string> evidence;
  qm::proto::Value action;  // only hashed, never stored
  bool tainted = false;
  Tier tier = 2;
  qm::proto::ApprovalSource source{};
};

struct ApprovalOutcome {
  struct Allowed {
    std::string by;
    bool operator==(const Allowed&) const = default;
  };
  struct Denied {
    std::string by;
    std::string reason;
    bool operator==(const Denied&) const = default;
  };
  struct Expired {
    bool operator==(const Expired&) const = default;
  };
  std::variant<Allowed, Denied, Expired> what;
  bool operator==(const ApprovalOutcome&) const = default;
};

// `Expired`, `Allowed { by: "desk" }`, `Denied { by: "x", reason: "the owner said no" }`: the
// form written into audit data.
std::string outcome_text(const ApprovalOutcome& outcome);

struct Answerer {
  struct Device {
    std::string id;
    std::vector<std::string> scopes;
    bool signed_answer = false;  // a signature that verified against this device's key
  };
  struct Chat {
    std::string channel;
    std::string user;
    std::vector<std::string> scopes;
  };
  struct Desk {};
  std::variant<Device, Chat, Desk> who;
};

// "device:{id}", "{channel}:{user}" or "desk".
std::string answerer_actor(const Answerer& answerer);

enum class AnswerRefusalKind { no_such_approval, already_answered, wrong_action, needs_signature, sender_may_not, blocklisted };

struct AnswerRefusal {
  AnswerRefusalKind kind;
  qm::proto::ApprovalState state{};  // for already_answered
  // This very answer came too late and expired the approval: its caller tells of the expiry,
  // since the clock will find nothing left to expire.
  bool expired_here = false;
  // The text the answering operation reports.
  std::string text() const;
  bool operator==(const AnswerRefusal&) const = default;
};

// SHA-256 hex over the compact JSON {"conversation", "source", "tier", "action"} in that order.
std::string approval_hash(const std::optional<std::string>& conversation, qm::proto::ApprovalSource source, Tier tier,
                          const qm::proto::Value& action);

using OutcomeReceiver = Receiver<ApprovalOutcome>;

// Runs once when an approval ends (allowed, denied or expired), on the thread that ended it, with
// no lock of the table held.
using ApprovalContinuation = std::function<void(const ApprovalOutcome&)>;

struct OpenedApproval {
  qm::proto::ApprovalInfo info;
  OutcomeReceiver answer;
};

class ApprovalTable {
 public:
  ApprovalTable(std::shared_ptr<Store> store, int64_t lifetime_ms);
  ApprovalTable(const ApprovalTable&) = delete;
  ApprovalTable& operator=(const ApprovalTable&) = delete;

  OpenedApproval open(const ApprovalRequest& request, int64_t now);
  // The same, with `then` run once the approval ends instead of a thread waiting for it.
  OpenedApproval open(const ApprovalRequest& request, int64_t now, ApprovalContinuation then);
  std::optional<qm::proto::ApprovalInfo> get(const std::string& id) const;
  std::variant<qm::proto::ApprovalInfo, AnswerRefusal> answer(const std::string& id, std::string_view hash, bool allow,
                                                              const Answerer& answerer, int64_t now);
  // Pending approvals only, oldest first.
  std::vector<qm::proto::ApprovalInfo> list() const;
  // How many are pending; kept as they open and end, since every permission prompt asks.
  std::size_t pending_count() const;
  // Whether a pending approval of this conversation is open.
  bool has_pending(const std::string& conversation) const;
  std::vector<qm::proto::ApprovalInfo> expire_due(int64_t now);
  std::vector<qm::proto::ApprovalInfo> expire_all();
  std::vector<qm::proto::ApprovalInfo> expire_conversation(const std::string& conversation);

 private:
  using Sender = std::shared_ptr<qm::base::Channel<ApprovalOutcome>>;
  struct Entry {
    qm::proto::ApprovalInfo info;
    std::vector<Sender> waiters;
    std::vector<ApprovalContinuation> then;
  };
  struct Ready {
    ApprovalContinuation then;
    ApprovalOutcome outcome;
  };
  std::variant<qm::proto::ApprovalInfo, AnswerRefusal> answer_locked(const std::string& id, std::string_view hash,
                                                                     bool allow, const Answerer& answerer, int64_t now)
      QM_REQUIRES(mu_);
  // Runs the continuations of the approvals that ended, after the lock is let go.
  void run_ready() QM_EXCLUDES(mu_);
  // Marks an entry expired, writes its row and tells its waiters; under the lock.
  void settle_expired(Entry& entry) QM_REQUIRES(mu_);
  void tell(Entry& entry, const ApprovalOutcome& outcome) QM_REQUIRES(mu_);

  const std::shared_ptr<Store> store_;
  const int64_t lifetime_ms_;
  mutable OrderedMutex mu_{LockRank::approvals, "approval table"};
  std::unordered_map<std::string, Entry> entries_ QM_GUARDED_BY(mu_);
  std::size_t pending_ QM_GUARDED_BY(mu_) = 0;
  std::vector<Ready> ready_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
