/*
 * Builds the hub-wide status and snapshot answers by reading the hub's parts one after another.
 * op_status gathers counts from sessions, the store, approvals, pairing codes and the audit log,
 * and peeks at the device pairing limit without counting an attempt. op_snapshot adds the event
 * head, the stored epoch, conversation infos, approvals and channel texts, and embeds a fresh
 * status. add_status_operations registers both as no-argument read operations that share one
 * Conversations object.
 */
#include "qm-hub/ops/ops_status.hpp"

#include <algorithm>
#include <chrono>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/operations.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

// One hour, in seconds, handed to the limiter as the window for device pairing attempts.
constexpr uint64_t kPairWindow = 3600;

// Seconds until device pairing is possible again; none while it is free. Chat pairing is counted
// per sender, so no wait holds for the chat road as a whole. Counts nothing.
std::optional<uint64_t> pair_lockout_secs(Hub& hub) {
  // Whole seconds from the millisecond clock: 1 234 567 ms gives 1234.
  const uint64_t now = static_cast<uint64_t>(hub.clock_ms()) / 1000;
  return hub.pair_limiter().peek("pair:device", hub.pair_limit(), kPairWindow, now);
}

template <class Rows>
uint64_t live_rows(const Rows& rows) {
  // A row counts as live while its revoked_at is empty; revoked rows are still listed by the store
  // but left out here.
  return static_cast<uint64_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return !r.revoked_at; }));
}

}  // namespace

qm::proto::StatusResult op_status(Conversations& conversations) {
  Hub& hub = conversations.hub();
  // Each value is read under its own lock; no two are held together.
  const uint64_t workers = conversations.running_workers();
  // The steady clock is used so that changing the wall clock does not move the uptime.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - hub.started());
  const auto& audit = hub.audit_log();
  qm::proto::StatusResult r;
  r.version = hub.version();
  r.box = hub.box_id();
  // Clamped at zero before the unsigned cast so that a negative count cannot become a huge number.
  r.uptime_secs = static_cast<uint64_t>(std::max<int64_t>(0, uptime.count()));
  r.cut = hub.is_cut();
  r.clients = hub.sessions().count_signed_in();
  r.devices = live_rows(hub.store().list_devices());
  r.chat_accounts = live_rows(hub.store().list_chat_accounts());
  r.conversations = hub.store().list_conversations(false).size();
  r.workers = workers;
  r.pending_approvals = hub.approvals().list().size();
  r.open_codes = hub.pairing_codes().open_count(hub.clock_ms());
  r.account = hub.settings().account_mode == qm::config::AccountMode::required ? "required" : "off";
  // No audit log reads as zero entries, and a negative count is clamped to zero.
  r.audit_entries = static_cast<uint64_t>(std::max<int64_t>(0, audit ? audit->count() : 0));
  r.pair_lockout_secs = pair_lockout_secs(hub);
  return r;
}

qm::proto::SnapshotResult op_snapshot(Conversations& conversations) {
  Hub& hub = conversations.hub();
  qm::proto::SnapshotResult r;
  r.head = hub.events().head();
  // An empty string stands in when no epoch is stored.
  r.epoch = hub.store().meta_get("epoch").value_or("");
  r.box = hub.box_id();
  for (const auto& c : hub.store().list_conversations(false)) r.conversations.push_back(c.info);
  r.approvals = hub.approvals().list();
  Object channels;
  // Every link name becomes a key with its text; insert_or_assign keeps the last text if a name
  // repeats.
  for (auto& [name, text] : hub.links().all()) channels.insert_or_assign(name, text);
  r.channels = Value(std::move(channels));
  r.status = op_status(conversations);
  return r;
}

void add_status_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations) {
  using qm::proto::NoArgs;
  // Each lambda holds a copy of the shared_ptr, so the Conversations object lives as long as the
  // registry keeps these operations.
  ops.add<NoArgs, qm::proto::StatusResult>(
      "status", "read", [conversations](Hub&, const Caller&, const NoArgs&) { return op_status(*conversations); });
  ops.add<NoArgs, qm::proto::SnapshotResult>(
      "snapshot", "read", [conversations](Hub&, const Caller&, const NoArgs&) { return op_snapshot(*conversations); });
}

}  // namespace qm::hub
