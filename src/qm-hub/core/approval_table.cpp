/*
 * Keeps approvals in memory by id, each with the hash of what was asked, one-slot channels for its
 * waiters and optional continuations. open builds an entry and records it in the store. answer
 * checks an answer against expiry, hash, tier and the answerer's scopes, then settles the entry.
 * The expire methods settle overdue, all, or one conversation's pending entries. Settling fills
 * the waiters' channels and queues continuations in ready_, which run_ready drains and runs only
 * after the lock is released. pending_ counts the entries still pending.
 */
#include "qm-hub/core/approval_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qm-base/message_text.hpp"
#include "qm-base/overload.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;

using qm::base::Overload;

// Settled entries are dropped by expire_due once now is this long past their expiry (3600000 ms,
// one hour). Pending entries are never pruned.
constexpr int64_t kPruneAfterMs = 3600000;

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string capitalised(ApprovalState s) {
  switch (s) {
    case ApprovalState::pending:
      return "Pending";
    case ApprovalState::allowed:
      return "Allowed";
    case ApprovalState::denied:
      return "Denied";
    case ApprovalState::expired:
      return "Expired";
  }
  return "Expired";
}

}  // namespace

// Yields "Allowed { by: … }", "Denied { by: …, reason: … }" or "Expired", with each text passed
// through quote_for_message.
std::string outcome_text(const ApprovalOutcome& outcome) {
  return std::visit(
      Overload{[](const ApprovalOutcome::Allowed& a) { return "Allowed { by: " + qm::base::quote_for_message(a.by) + " }"; },
               [](const ApprovalOutcome::Denied& d) {
                 return "Denied { by: " + qm::base::quote_for_message(d.by) + ", reason: " + qm::base::quote_for_message(d.reason) + " }";
               },
               [](const ApprovalOutcome::Expired&) { return std::string("Expired"); }},
      outcome.what);
}

// The actor stored as answered_by: "device:" and the device id, the chat channel and user joined
// by a colon, or "desk".
std::string answerer_actor(const Answerer& answerer) {
  return std::visit(Overload{[](const Answerer::Device& d) { return "device:" + d.id; },
                             [](const Answerer::Chat& c) { return c.channel + ":" + c.user; },
                             [](const Answerer::Desk&) { return std::string("desk"); }},
                    answerer.who);
}

std::string AnswerRefusal::text() const {
  switch (kind) {
    case AnswerRefusalKind::no_such_approval:
      return "no such approval";
    case AnswerRefusalKind::already_answered:
      // The refusal carries the state the approval settled at. For an allowed one this reads
      // "already Allowed: an approval is answered once".
      return fmt::format("already {}: an approval is answered once", capitalised(state));
    case AnswerRefusalKind::wrong_action:
      return "the answer is for a different action than the one asked about";
    case AnswerRefusalKind::needs_signature:
      return "this needs a signature from a paired device, not a chat button";
    case AnswerRefusalKind::sender_may_not:
      return "this sender may not answer approvals of this kind";
    case AnswerRefusalKind::blocklisted:
      return "this is on the blocklist and cannot be approved";
  }
  return "no such approval";
}

// Hashes one JSON object of conversation (null when absent), source, tier and action. An answer
// must present the same hash, which ties it to this action at this tier.
std::string approval_hash(const std::optional<std::string>& conversation, qm::proto::ApprovalSource source, Tier tier,
                          const qm::proto::Value& action) {
  qm::proto::Object o;
  o.insert_or_assign("conversation", conversation ? qm::proto::Value(*conversation) : qm::proto::Value());
  o.insert_or_assign("source", qm::proto::approval_source_to_value(source));
  o.insert_or_assign("tier", qm::proto::Value(static_cast<int64_t>(tier)));
  o.insert_or_assign("action", action);
  return sha256_hex(qm::proto::to_json(qm::proto::Value(std::move(o))));
}

ApprovalTable::ApprovalTable(std::shared_ptr<Store> store, int64_t lifetime_ms)
    : store_(std::move(store)), lifetime_ms_(lifetime_ms) {}

OpenedApproval ApprovalTable::open(const ApprovalRequest& request, int64_t now) { return open(request, now, nullptr); }

// The summary is cut to 300 and the evidence to 4000 by truncate_text. Expiry is now plus the
// table's lifetime: now 1000 with a lifetime of 60000 expires at 61000.
OpenedApproval ApprovalTable::open(const ApprovalRequest& request, int64_t now, ApprovalContinuation then) {
  ApprovalInfo info;
  info.hash = approval_hash(request.conversation, request.source, request.tier, request.action);
  info.id = new_id("a");
  info.conversation = request.conversation;
  info.tier = request.tier;
  info.source = request.source;
  info.summary = truncate_text(request.summary, 300);
  if (request.evidence) info.evidence = truncate_text(*request.evidence, 4000);
  info.requester = request.requester;
  info.tainted = request.tainted;
  info.created = now;
  info.expires = now + lifetime_ms_;
  info.state = ApprovalState::pending;

  // The receiver handed back to the caller reads from this channel, and the entry keeps it as its
  // first waiter.
  auto channel = std::make_shared<qm::base::Channel<ApprovalOutcome>>(1);
  // The row is a record only; the table in memory stays the authority when it cannot be written.
  (void)store_->upsert_approval(info);
  {
    OrderedLock lock(mu_);
    Entry entry{info, {channel}, {}};
    if (then) entry.then.push_back(std::move(then));
    entries_.insert_or_assign(info.id, std::move(entry));
    // Each settlement, by answer or by expiry, lowers this once as the state leaves pending.
    ++pending_;
  }
  return {std::move(info), OutcomeReceiver(std::move(channel))};
}

std::optional<ApprovalInfo> ApprovalTable::get(const std::string& id) const {
  OrderedLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.info;
}

// Runs with the lock held. It only fills channels and moves continuations to ready_, and never
// calls them.
void ApprovalTable::tell(Entry& entry, const ApprovalOutcome& outcome) {
  // Room for one outcome each, so this never waits; an asker that gave up is skipped.
  for (auto& w : entry.waiters) (void)w->try_send(outcome);
  entry.waiters.clear();
  for (auto& then : entry.then) ready_.push_back(Ready{std::move(then), outcome});
  entry.then.clear();
}

// Swaps the queue out under the lock, then calls each continuation with no lock held. Outcomes
// queued by another thread meanwhile run at whichever drain comes next.
void ApprovalTable::run_ready() {
  std::vector<Ready> ready;
  {
    OrderedLock lock(mu_);
    ready.swap(ready_);
  }
  for (auto& r : ready) r.then(r.outcome);
}

// Expects the lock held and a pending entry. It clears answered_by, records the row and tells
// every waiter and continuation Expired.
void ApprovalTable::settle_expired(Entry& entry) {
  entry.info.state = ApprovalState::expired;
  --pending_;
  entry.info.answered_by.reset();
  (void)store_->upsert_approval(entry.info);
  tell(entry, ApprovalOutcome{ApprovalOutcome::Expired{}});
}

std::variant<ApprovalInfo, AnswerRefusal> ApprovalTable::answer(const std::string& id, std::string_view hash,
                                                                bool allow, const Answerer& answerer, int64_t now) {
  std::variant<ApprovalInfo, AnswerRefusal> result;
  {
    OrderedLock lock(mu_);
    result = answer_locked(id, hash, allow, answerer, now);
  }
  // Continuations queued by the settlement run only after the lock above is released.
  run_ready();
  return result;
}

std::variant<ApprovalInfo, AnswerRefusal> ApprovalTable::answer_locked(const std::string& id, std::string_view hash,
                                                                       bool allow, const Answerer& answerer,
                                                                       int64_t now) {
  using K = AnswerRefusalKind;
  auto it = entries_.find(id);
  if (it == entries_.end()) return AnswerRefusal{K::no_such_approval};
  Entry& e = it->second;
  // The checks run in a fixed order: unknown id, already settled, expired, hash, blocklisted tier,
  // then the answerer's scopes. The first one that fails is the refusal.
  if (e.info.state != ApprovalState::pending) return AnswerRefusal{K::already_answered, e.info.state};
  // A late answer settles the entry as expired right here. Its waiters hear Expired now, not at
  // the next expire_due.
  if (now >= e.info.expires) {
    settle_expired(e);
    return AnswerRefusal{K::already_answered, ApprovalState::expired, true};
  }
  // Compared in constant time, so the timing does not show how much of the hash matched.
  if (!constant_time_equal(hash, e.info.hash)) return AnswerRefusal{K::wrong_action};
  const Tier tier = e.info.tier;
  // Tier 4 and above is refused to every answerer, the desk included, before any scope is looked
  // at.
  if (tier >= 4) return AnswerRefusal{K::blocklisted};

  // Denying needs only the answer scope. Allowing tier 3 needs, from a device, the destructive
  // scope and a signed answer, and is always refused to chat. Lower tiers need any approve scope
  // from a device, or the approve scope from chat. The desk passes every check. So a chat allow at
  // tier 3 gets needs_signature whatever its scopes.
  std::optional<AnswerRefusal> refusal = std::visit(
      Overload{[&](const Answerer::Device& d) -> std::optional<AnswerRefusal> {
                 if (!allow) return has_answer_scope(d.scopes) ? std::nullopt : std::optional(AnswerRefusal{K::sender_may_not});
                 if (tier == 3) {
                   if (!has_approve_destructive(d.scopes)) return AnswerRefusal{K::sender_may_not};
                   if (!d.signed_answer) return AnswerRefusal{K::needs_signature};
                   return std::nullopt;
                 }
                 return has_any_approve_scope(d.scopes) ? std::nullopt : std::optional(AnswerRefusal{K::sender_may_not});
               },
               [&](const Answerer::Chat& c) -> std::optional<AnswerRefusal> {
                 if (!allow) return has_answer_scope(c.scopes) ? std::nullopt : std::optional(AnswerRefusal{K::sender_may_not});
                 if (tier == 3) return AnswerRefusal{K::needs_signature};
                 return has_approve(c.scopes) ? std::nullopt : std::optional(AnswerRefusal{K::sender_may_not});
               },
               [&](const Answerer::Desk&) -> std::optional<AnswerRefusal> { return std::nullopt; }},
      answerer.who);
  if (refusal) return *refusal;

  // The same actor text becomes the outcome's `by` and answered_by. A denial always carries the
  // reason "the owner said no".
  std::string by = answerer_actor(answerer);
  ApprovalOutcome outcome = allow ? ApprovalOutcome{ApprovalOutcome::Allowed{by}}
                                  : ApprovalOutcome{ApprovalOutcome::Denied{by, "the owner said no"}};
  e.info.state = allow ? ApprovalState::allowed : ApprovalState::denied;
  --pending_;
  e.info.answered_by = by;
  (void)store_->upsert_approval(e.info);
  tell(e, outcome);
  return e.info;
}

std::vector<ApprovalInfo> ApprovalTable::list() const {
  std::vector<ApprovalInfo> out;
  {
    OrderedLock lock(mu_);
    for (const auto& [id, e] : entries_)
      if (e.info.state == ApprovalState::pending) out.push_back(e.info);
  }
  // Oldest first by creation time. The sort is stable, so entries created at the same time keep
  // the order they were collected in.
  std::stable_sort(out.begin(), out.end(), [](const ApprovalInfo& a, const ApprovalInfo& b) { return a.created < b.created; });
  return out;
}

std::size_t ApprovalTable::pending_count() const {
  OrderedLock lock(mu_);
  return pending_;
}

// A linear scan over every entry.
bool ApprovalTable::has_pending(const std::string& conversation) const {
  OrderedLock lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
    return kv.second.info.state == ApprovalState::pending && kv.second.info.conversation == conversation;
  });
}

// Settles each pending entry whose expiry is at or before now and returns them as they now stand,
// then prunes settled ones. An entry that expired at 1000 is pruned once now reaches 3601000. An
// entry answered before its expiry counts as 0 past until that expiry passes.
std::vector<ApprovalInfo> ApprovalTable::expire_due(int64_t now) {
  std::vector<ApprovalInfo> out;
  {
    OrderedLock lock(mu_);
    for (auto& [id, e] : entries_) {
      if (e.info.state == ApprovalState::pending && now >= e.info.expires) {
        settle_expired(e);
        out.push_back(e.info);
      }
    }
    std::erase_if(entries_, [&](const auto& kv) {
      const ApprovalInfo& i = kv.second.info;
      int64_t past = now > i.expires ? now - i.expires : 0;
      return i.state != ApprovalState::pending && past >= kPruneAfterMs;
    });
  }
  run_ready();
  return out;
}

// Settles every pending entry whatever its expiry, and prunes nothing.
std::vector<ApprovalInfo> ApprovalTable::expire_all() {
  std::vector<ApprovalInfo> out;
  {
    OrderedLock lock(mu_);
    for (auto& [id, e] : entries_) {
      if (e.info.state != ApprovalState::pending) continue;
      settle_expired(e);
      out.push_back(e.info);
    }
  }
  run_ready();
  return out;
}

// An entry with no conversation never equals `conversation`, so it is left pending.
std::vector<ApprovalInfo> ApprovalTable::expire_conversation(const std::string& conversation) {
  std::vector<ApprovalInfo> out;
  {
    OrderedLock lock(mu_);
    for (auto& [id, e] : entries_) {
      if (e.info.state != ApprovalState::pending || e.info.conversation != conversation) continue;
      settle_expired(e);
      out.push_back(e.info);
    }
  }
  run_ready();
  return out;
}

}  // namespace qm::hub
