/*
 * Covers the hub's remote-access cut and restore, coalescing of noisy audit kinds, audit failures
 * and the periodic expiry step. Each test builds a hub from HubFixture, opens approvals, issues
 * codes or adds sessions and subscribers, then triggers a cut through f.conversations or the hub
 * and checks hooks, events, session queues and audit entries. expire_due is driven by moving the
 * fixture clock through f.now.
 */
#include <gtest/gtest.h>

#include "db_access.hpp"
#include "hub_fixture.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::CountingWaker;
using testing::drain;
using testing::HubFixture;

// Reduces audit entries to their kind strings for counting.
std::vector<std::string> kinds_of(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.kind);
  return out;
}

// A cut expires open approvals, disconnects every session, spends issued codes and runs the cut
// hooks once however often it is called; a repeated restore likewise runs the uncut hooks once.
TEST(HubCut, CutClosesExpiresAndRunsHooksOnce) {
  HubFixture f;
  auto hub = f.make();
  ApprovalRequest r;
  r.summary = "s";
  r.conversation = "c_1";
  auto a1 = hub->approvals().open(r, testing::kClock);
  r.conversation = "c_2";
  auto a2 = hub->approvals().open(r, testing::kClock);
  auto code = hub->pairing_codes().issue(PairingCodeKind::device(), {"read"}, testing::kClock);
  std::vector<std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>>> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(hub->sessions().add(std::make_shared<CountingWaker>()));
  (void)hub->events().resume(*sessions[0].first, std::nullopt, std::nullopt);
  auto sub = hub->events().subscribe();

  int cut_hooks = 0, uncut_hooks = 0;
  // A hook that emits must find no hub lock held.
  hub->cut_hooks().on_cut([&] {
    ++cut_hooks;
    hub->emit_event(std::nullopt, "status", Value(Object{{"what", "hook"}}), true);
  });
  hub->cut_hooks().on_uncut([&] { ++uncut_hooks; });
  f.conversations->cut_remote_access();
  // A second cut is a no-op: no second hook run or "cut" audit entry.
  f.conversations->cut_remote_access();
  EXPECT_TRUE(hub->is_cut());
  EXPECT_EQ(cut_hooks, 1);

  std::vector<std::pair<std::optional<std::string>, Value>> expired;
  while (auto e = sub.try_receive())
    if (e->kind == "approval.expired") expired.emplace_back(e->conversation, e->data);
  EXPECT_EQ(expired.size(), 2u);
  EXPECT_NE(std::find(expired.begin(), expired.end(), std::pair{std::optional<std::string>("c_1"),
                                                                Value(Object{{"id", a1.info.id}})}),
            expired.end());
  // The waiter on an open approval receives Expired.
  EXPECT_EQ(a2.answer.try_receive(), ApprovalOutcome{ApprovalOutcome::Expired{}});
  for (auto& [s, q] : sessions) {
    auto items = drain(q);
    EXPECT_EQ(std::count(items.begin(), items.end(), SessionItem::disconnect("remote access was cut")), 1);
  }
  auto entries = f.audited();
  auto kinds = kinds_of(entries);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cut"), 1);
  // The cut's audit data counts the three sessions closed.
  EXPECT_EQ(entries.back().data, Value(Object{{"closed", 3}}));
  // A code issued before the cut can no longer be claimed.
  EXPECT_EQ(hub->pairing_codes().claim(PairingCodeKind::device(), code.code, testing::kClock), std::nullopt);

  hub->restore_remote_access();
  hub->restore_remote_access();
  EXPECT_FALSE(hub->is_cut());
  EXPECT_EQ(uncut_hooks, 1);
  kinds = kinds_of(f.audited());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "uncut"), 1);
  EXPECT_EQ(hub->pairing_codes().open_count(testing::kClock), 0u);  // a restore brings no code back
}

// Up to 30 entries of one kind are recorded per minute; the 31st becomes one "audit.coalesced"
// note, later ones are dropped, and 60 s on the kind is recorded again.
TEST(HubCut, NoisyKindsAreCoalesced) {
  HubFixture f;
  auto hub = f.make();
  auto count = [&](const std::string& kind) {
    auto kinds = kinds_of(f.audited());
    return std::count(kinds.begin(), kinds.end(), kind);
  };
  for (int i = 0; i < 30; ++i) hub->audit_coalesced("connect.refused", "device:x", "web", Value(i));
  EXPECT_EQ(count("connect.refused"), 30);
  hub->audit_coalesced("connect.refused", "device:x", "web", Value(31));
  EXPECT_EQ(count("audit.coalesced"), 1);
  EXPECT_EQ(f.audited().back().data,
            Value(Object{{"kind", "connect.refused"}, {"note", "more than 30 a minute; not each one is recorded"}}));
  hub->audit_coalesced("connect.refused", "device:x", "web", Value(32));
  EXPECT_EQ(count("audit.coalesced"), 1);
  EXPECT_EQ(count("connect.refused"), 30);
  // 60000 ms later the per-minute count starts over.
  f.now->store(testing::kClock + 60000);
  hub->audit_coalesced("connect.refused", "device:x", "web", Value(33));
  EXPECT_EQ(count("connect.refused"), 31);
}

TEST(HubCut, AFailedAuditIsLoggedAndReturned) {
  HubFixture f;
  auto hub = f.make();
  // Dropping the audit table makes every audit write fail.
  testing::raw_exec(f.dir / "audit.db", "DROP TABLE audit;");
  auto r = hub->audit("cut", "desk", "desk", std::nullopt, Value());
  ASSERT_FALSE(r.has_value());
  // The error begins with "audit: ", and the same text is logged once behind the module prefix.
  EXPECT_EQ(r.error().rfind("audit: ", 0), 0u);
  auto lines = f.logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "qm_hub::hub hub: " + r.error());
}

// expire_due purges old idempotency records at most once per clock hour and expires approvals that
// have reached their expiry.
TEST(HubCut, ExpiryStep) {
  HubFixture f;
  auto hub = f.make();
  auto sub = hub->events().subscribe();
  ApprovalRequest r;
  r.summary = "run tests";
  r.conversation = "c_1";
  auto a = hub->approvals().open(r, testing::kClock);
  // Stamped 604801 s back, one second older than seven days (604800 s), so a purge removes it.
  ASSERT_TRUE(hub->store().idem_put("old", "r", testing::kClock / 1000 - 604801));
  f.conversations->expire_due();  // first tick purges; the approval is not due yet
  EXPECT_EQ(hub->store().idem_get("old"), std::nullopt);
  EXPECT_FALSE(sub.try_receive().has_value());

  ASSERT_TRUE(hub->store().idem_put("old2", "r", testing::kClock / 1000 - 604801));
  // Moves the clock to the approval's own expiry.
  f.now->store(a.info.expires);
  f.conversations->expire_due();  // same clock hour: no second purge
  EXPECT_TRUE(hub->store().idem_get("old2").has_value());
  auto e = sub.try_receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "approval.expired");
  EXPECT_EQ(e->conversation, "c_1");
  // The expiry event carries only the approval id; the audit entry adds its summary.
  EXPECT_EQ(e->data, Value(Object{{"id", a.info.id}}));
  auto entry = f.audited().back();
  EXPECT_EQ(entry.kind, "approval.expired");
  EXPECT_EQ(entry.actor, "hub");
  EXPECT_EQ(entry.conversation, "c_1");
  EXPECT_EQ(entry.data, Value(Object{{"approval", a.info.id}, {"summary", "run tests"}}));

  // 3600000 ms is one hour after the previous tick.
  f.now->store(a.info.expires + 3600000);
  f.conversations->expire_due();  // a new hour purges again
  EXPECT_EQ(hub->store().idem_get("old2"), std::nullopt);
}

}  // namespace
}  // namespace qm::hub
