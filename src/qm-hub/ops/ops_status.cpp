#include "qm-hub/ops/ops_status.hpp"

#include <algorithm>
#include <chrono>

#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/operations.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr uint64_t kPairWindow = 3600;

// Seconds until pairing of either kind is possible again; none while both are free. Counts nothing.
std::optional<uint64_t> pair_lockout_secs(Hub& hub) {
  const uint64_t now = static_cast<uint64_t>(hub.clock_ms()) / 1000;
  std::optional<uint64_t> longest;
  for (const char* kind : {"pair:device", "pair:chat"}) {
    if (auto wait = hub.pair_limiter().peek(kind, hub.pair_limit(), kPairWindow, now))
      longest = std::max(longest.value_or(0), *wait);
  }
  return longest;
}

template <class Rows>
uint64_t live_rows(const Rows& rows) {
  return static_cast<uint64_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return !r.revoked_at; }));
}

}  // namespace

Value op_status(Hub& hub) {
  // Each value is read under its own lock when its key is added; no two are held together.
  const uint64_t workers = hub.workers().conversations().size();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - hub.started());
  Object o;
  o.insert_or_assign("version", hub.version());
  o.insert_or_assign("box", hub.box_id());
  o.insert_or_assign("uptimeSecs", static_cast<uint64_t>(std::max<int64_t>(0, uptime.count())));
  o.insert_or_assign("cut", hub.is_cut());
  o.insert_or_assign("clients", static_cast<uint64_t>(hub.sessions().count_signed_in()));
  o.insert_or_assign("devices", live_rows(hub.store().list_devices()));
  o.insert_or_assign("chatAccounts", live_rows(hub.store().list_chat_accounts()));
  o.insert_or_assign("conversations", static_cast<uint64_t>(hub.store().list_conversations(false).size()));
  o.insert_or_assign("workers", workers);
  o.insert_or_assign("pendingApprovals", static_cast<uint64_t>(hub.approvals().list().size()));
  o.insert_or_assign("openCodes", static_cast<uint64_t>(hub.pairing_codes().open_count(hub.clock_ms())));
  o.insert_or_assign("account",
                     hub.settings().account_mode == qm::config::AccountMode::required ? "required" : "off");
  const auto& audit = hub.audit_log();
  o.insert_or_assign("auditEntries", static_cast<uint64_t>(std::max<int64_t>(0, audit ? audit->count() : 0)));
  auto lockout = pair_lockout_secs(hub);
  o.insert_or_assign("pairLockoutSecs", lockout ? Value(*lockout) : Value());
  return Value(std::move(o));
}

Value op_snapshot(Hub& hub) {
  Object o;
  o.insert_or_assign("head", hub.events().head());
  o.insert_or_assign("epoch", hub.store().meta_get("epoch").value_or(""));
  o.insert_or_assign("box", hub.box_id());
  Value::Array conversations;
  for (const auto& c : hub.store().list_conversations(false))
    conversations.push_back(qm::proto::serialize_conversation_info(c.info));
  o.insert_or_assign("conversations", Value(std::move(conversations)));
  Value::Array approvals;
  for (const auto& a : hub.approvals().list()) approvals.push_back(qm::proto::serialize_approval_info(a));
  o.insert_or_assign("approvals", Value(std::move(approvals)));
  Object channels;
  for (auto& [name, text] : hub.links().all()) channels.insert_or_assign(name, text);
  o.insert_or_assign("channels", Value(std::move(channels)));
  o.insert_or_assign("status", op_status(hub));
  return Value(std::move(o));
}

void add_status_operations(OperationRegistry& ops) {
  ops.add("status", {"read", [](Hub& hub, const Caller&, const Value&) -> OpResult { return op_status(hub); }});
  ops.add("snapshot", {"read", [](Hub& hub, const Caller&, const Value&) -> OpResult { return op_snapshot(hub); }});
}

}  // namespace qm::hub
