// The remote-access cut and its hooks, the audit calls and the clock's expiry step.
#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

// These two values are the limit and window passed to limiter_.hit; the window is in seconds, the
// same unit as now_secs below.
constexpr uint32_t kAuditNoiseLimit = 30;
constexpr uint64_t kAuditNoiseWindow = 60;

}  // namespace

// Every failure, whether no audit log is open or the append failed, is also logged at error level,
// so callers that discard the result with (void) still leave a trace.
qm::base::Result<void> Hub::audit(const std::string& kind, const std::string& actor, const std::string& channel,
                                  const std::optional<std::string>& conversation, const Value& data) {
  qm::base::Result<void> result;
  if (!audit_log_) {
    result = qm::base::fail("audit: the audit log is not open");
  } else if (auto e = audit_log_->append(kind, actor, channel, conversation, data); !e) {
    result = qm::base::fail(e.error());
  }
  if (!result) log(LogLevel::error, "qm_hub::hub", fmt::format("hub: {}", result.error()));
  return result;
}

void Hub::audit_coalesced(const std::string& kind, const std::string& actor, const std::string& channel,
                          const Value& data) {
  // The clock is read in milliseconds and a negative value is clamped to 0; for example, 125400
  // becomes 125 seconds, the unit the limiter window uses.
  uint64_t now_secs = static_cast<uint64_t>(std::max<int64_t>(0, clock_())) / 1000;
  // The limiter key includes the kind, so a noisy kind uses up only its own allowance and other
  // kinds are still recorded.
  auto refused = limiter_.hit("audit-noise:" + kind, kAuditNoiseLimit, kAuditNoiseWindow, now_secs);
  if (!refused) {
    (void)audit(kind, actor, channel, std::nullopt, data);
    return;
  }
  // A refused hit is dropped silently unless the limiter marks it for report; then one
  // audit.coalesced entry names the kind instead.
  if (refused->report)
    (void)audit("audit.coalesced", "hub", "hub", std::nullopt,
                Value(Object{{"kind", kind}, {"note", "more than 30 a minute; not each one is recorded"}}));
}

void Hub::cut_remote_access(const std::function<void()>& ending) {
  // exchange lets only the call that flips the flag from false run the rest; any later cut returns
  // at once.
  if (cut_.exchange(true)) return;
  pairing_codes_.clear();
  file_tickets_.clear();
  // ending runs before disconnect_all, while the sessions are still connected.
  if (ending) ending();
  std::size_t closed = sessions_.disconnect_all("remote access was cut");
  // The cut hooks run only after every session has been closed, and the closed count from
  // disconnect_all goes into the audit.
  for (const auto& h : cut_hooks_.cut_hooks()) h();
  (void)audit("cut", "desk", "desk", std::nullopt, Value(Object{{"closed", closed}}));
}

void Hub::restore_remote_access() {
  // Restoring is a no-op unless access was cut; here the audit is written before the hooks run,
  // the reverse of the cut order.
  if (!cut_.exchange(false)) return;
  (void)audit("uncut", "desk", "desk", std::nullopt, Value(Object{}));
  for (const auto& h : cut_hooks_.uncut_hooks()) h();
}

void Hub::expire_due(int64_t now) {
  // The first tick after start purges, then the first tick of every new clock hour.
  const uint64_t hour = static_cast<uint64_t>(std::max<int64_t>(0, now)) / 3600000;
  // now is in milliseconds, so 7200500 gives hour 2; purge_idem is given seconds. file_tickets_
  // expire on every tick, purge or not.
  if (last_purge_.exchange(hour) != hour) store_->purge_idem(std::max<int64_t>(0, now) / 1000);
  file_tickets_.expire();
}

}  // namespace qm::hub
