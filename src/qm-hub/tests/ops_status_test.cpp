/*
 * Tests the status and snapshot operations. Status is checked both through the dispatcher and by
 * calling op_status directly on Conversations. Its inputs are seeded in the store, workers,
 * approvals, pairing codes, sessions and pair limiters, and only live, open, pending and unexpired
 * items count. Wall-clock moves on the fixture show how the pair lockout wait is derived and that
 * reading status changes nothing. Snapshot bundles the event head, epoch, open conversations,
 * approvals, links and an embedded status, which is compared against a separate status call.
 */
#include <gtest/gtest.h>

#include "ops_test_support.hpp"
#include "qm-hub/ops/ops_status.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::CountingWaker;
using testing::device_caller;
using testing::keys_of;
using testing::kClock;
using testing::kDesk;
using testing::OpsHub;

// The key order every status result must have, whether it comes from the dispatcher, op_status or
// a snapshot.
const std::vector<std::string> kStatusKeys = {"version",       "box",           "uptimeSecs",   "cut",
                                              "clients",       "devices",       "chatAccounts", "conversations",
                                              "workers",       "pendingApprovals", "openCodes", "account",
                                              "auditEntries",  "pairLockoutSecs"};

// updated decides the order of conversations in a snapshot: the higher value comes first.
StoredConversation conversation(const std::string& id, qm::proto::ConversationState state, int64_t updated) {
  StoredConversation c;
  c.info.id = id;
  c.info.title = "t " + id;
  c.info.origin = "web";
  c.info.state = state;
  c.info.created = 1;
  c.info.updated = updated;
  return c;
}

ApprovalRequest approval(const std::string& summary, const std::string& conversation) {
  ApprovalRequest r;
  r.summary = summary;
  r.requester = "claude";
  r.conversation = conversation;
  return r;
}

// The last field is the revocation time; nullopt marks a live device.
StoredDevice device(const std::string& id, std::optional<int64_t> revoked) {
  return StoredDevice{id, "n", std::string(65, '\x04'), std::nullopt, {"read"}, "web", 1, 1, revoked};
}

// A worker that accepts sends and does nothing, used only to fill a slot in the workers table.
struct IdleWorker : Worker {
  qm::base::Result<void> send(const std::string&) override { return {}; }
  void stop() override {}
  void close() override {}
};

// Read live because operations may add audit entries; each expected count is taken at the moment
// of comparison.
int64_t audit_count(OpsHub& h) { return static_cast<int64_t>(h.f.audited().size()); }

TEST(StatusOperation, FreshHubInKeyOrder) {
  OpsHub h;
  Value status = h.ok(device_caller("d1", {"read"}), "status");
  EXPECT_EQ(keys_of(status), kStatusKeys);
  // A fresh hub counts zero everywhere. The account mode reads "off", and with no lockout
  // pairLockoutSecs is null rather than 0.
  Object expected{{"version", "0.1.0"},
                  {"box", h.hub->box_id()},
                  {"uptimeSecs", 0},
                  {"cut", false},
                  {"clients", 0},
                  {"devices", 0},
                  {"chatAccounts", 0},
                  {"conversations", 0},
                  {"workers", 0},
                  {"pendingApprovals", 0},
                  {"openCodes", 0},
                  {"account", "off"},
                  {"auditEntries", audit_count(h)},
                  {"pairLockoutSecs", Value()}};
  // Compares JSON text, so value types and key order both have to match.
  EXPECT_EQ(qm::proto::to_json(status), qm::proto::to_json(Value(expected)));
  EXPECT_EQ(h.refused(device_caller("d1", {"chat"}), "status"), "forbidden: this connection has no read scope");
}

TEST(StatusOperation, CountsOnlyWhatIsLiveOpenPendingAndUnexpired) {
  qm::config::HubSettings settings;
  settings.account_mode = qm::config::AccountMode::required;
  OpsHub h(settings);
  Hub& hub = *h.hub;
  auto& st = hub.store();
  ASSERT_TRUE(st.insert_device(device("dev_live", std::nullopt)).has_value());
  // dev_gone carries a revocation time and is left out of the device count.
  ASSERT_TRUE(st.insert_device(device("dev_gone", 5)).has_value());
  ASSERT_TRUE(st.upsert_chat_account({"telegram", "42", "A", {"read"}, 1, std::nullopt}).has_value());
  ASSERT_TRUE(st.upsert_chat_account({"slack", "U1", "B", {"read"}, 2, std::nullopt}).has_value());
  // The slack account is revoked after insertion, so chatAccounts counts only telegram's.
  ASSERT_TRUE(st.revoke_chat_account("slack", "U1", 3));
  using S = qm::proto::ConversationState;
  ASSERT_TRUE(st.insert_conversation(conversation("c_a", S::idle, 10)).has_value());
  ASSERT_TRUE(st.insert_conversation(conversation("c_b", S::working, 20)).has_value());
  ASSERT_TRUE(st.insert_conversation(conversation("c_shut", S::closed, 30)).has_value());
  // Only c_a gets a worker; c_b is working without one, so workers counts 1.
  h.conversations->workers().insert("c_a", std::make_shared<IdleWorker>());
  (void)hub.approvals().open(approval("rm -rf build", "c_a"), kClock);
  (void)hub.pairing_codes().issue(PairingCodeKind::device(), {"read"}, kClock);
  // Past its expiry but not yet cleared.
  (void)hub.pairing_codes().issue(PairingCodeKind::device(), {"read"}, kClock - 86400000);
  // Two sessions are added, but only one has a caller set; clients counts 1, the signed-in session
  // only.
  auto [signed_in, rx1] = hub.sessions().add(std::make_shared<CountingWaker>());
  signed_in->set_caller(device_caller("dev_live", {"read"}));
  auto [anonymous, rx2] = hub.sessions().add(std::make_shared<CountingWaker>());

  qm::proto::StatusResult s = op_status(*h.conversations);
  EXPECT_EQ(keys_of(qm::proto::to_json_value(s)), kStatusKeys);
  qm::proto::StatusResult want;
  want.version = hub.version();
  want.box = hub.box_id();
  want.uptime_secs = s.uptime_secs;  // moves with the clock
  want.cut = false;
  want.clients = 1;
  // Of the seeded rows, 1 device and 1 chat account are live, and 2 conversations are not closed.
  want.devices = 1;
  want.chat_accounts = 1;
  want.conversations = 2;
  want.workers = 1;
  want.pending_approvals = 1;
  want.open_codes = 1;
  want.account = "required";
  want.audit_entries = static_cast<uint64_t>(audit_count(h));
  EXPECT_EQ(s, want);

  // The cut withdraws the codes and expires the approval.
  h.conversations->cut_remote_access();
  s = op_status(*h.conversations);
  want.uptime_secs = s.uptime_secs;
  want.cut = true;
  want.open_codes = 0;
  want.pending_approvals = 0;
  want.audit_entries = static_cast<uint64_t>(audit_count(h));
  EXPECT_EQ(s, want);
}

TEST(StatusOperation, PairLockoutIsDevicePairingsWait) {
  OpsHub h;
  Hub& hub = *h.hub;
  qm::proto::PairFields wrong{"AAAA-BBBB", "x", std::nullopt, std::string(87, 'A'), std::nullopt};
  // pair_limit wrong attempts are each refused; the next one is locked, which starts the device
  // pairing lockout.
  for (uint32_t i = 0; i < hub.pair_limit(); ++i)
    EXPECT_EQ(hub.pair_device(wrong, qm::proto::Via::loopback).error().kind, PairError::Kind::refused);
  EXPECT_EQ(hub.pair_device(wrong, qm::proto::Via::loopback).error().kind, PairError::Kind::locked);
  // Nothing has moved the clock, so the full 3600 s wait remains.
  EXPECT_EQ(op_status(*h.conversations).pair_lockout_secs, 3600u);

  // A chat sender over its limit locks only itself out: the hub's wait stays device pairing's.
  *h.f.now = kClock + 100 * 1000;
  // pair_limit + 1 attempts at kClock + 100 s push the "telegram:7" sender past its own limit on
  // the same limiter.
  for (uint32_t i = 0; i <= hub.pair_limit(); ++i)
    (void)pair_attempt_limit(hub.pair_limiter(), hub.pair_limit(), "telegram:7", 100 + kClock / 1000);
  *h.f.now = kClock + 300 * 1000;
  // Looking counts nothing.
  EXPECT_EQ(op_status(*h.conversations).pair_lockout_secs, 3300u);
  // At kClock + 300 s the device lockout has 3600 − 300 = 3300 s left. The chat sender's later
  // lock is not what is reported, and a second read shows the same value.
  EXPECT_EQ(op_status(*h.conversations).pair_lockout_secs, 3300u);
  *h.f.now = kClock + 3600 * 1000;
  // At kClock + 3600 s the device lockout has run out and the field is null, though the chat
  // sender's lock from 100 s would still run.
  EXPECT_EQ(op_status(*h.conversations).pair_lockout_secs, std::nullopt);
}

TEST(SnapshotOperation, KeysInOrderOpenConversationsApprovalsLinksAndStatus) {
  OpsHub h;
  Hub& hub = *h.hub;
  using S = qm::proto::ConversationState;
  ASSERT_TRUE(hub.store().insert_conversation(conversation("c_old", S::idle, 10)).has_value());
  ASSERT_TRUE(hub.store().insert_conversation(conversation("c_new", S::waiting, 20)).has_value());
  ASSERT_TRUE(hub.store().insert_conversation(conversation("c_shut", S::closed, 30)).has_value());
  // The approval, links and two emitted events give the snapshot something in each section; two
  // events put the head at 2.
  auto opened = hub.approvals().open(approval("push", "c_new"), kClock);
  hub.links().set("listen", "127.0.0.1:7425");
  hub.links().set("relay", "off: no relay");
  hub.emit_event(std::nullopt, "status", Value(Object{{"what", "x"}}), true);
  hub.emit_event(std::nullopt, "status", Value(Object{{"what", "y"}}), true);

  Value snap = h.ok(device_caller("d1", {"read"}), "snapshot");
  EXPECT_EQ(keys_of(snap),
            (std::vector<std::string>{"head", "epoch", "box", "conversations", "approvals", "channels", "status"}));
  const auto& o = snap.as_object();
  EXPECT_EQ(*o.find("head"), Value(hub.events().head()));
  EXPECT_EQ(hub.events().head(), 2u);
  EXPECT_EQ(*o.find("epoch"), Value(hub.store().meta_get("epoch").value_or("")));
  EXPECT_EQ(*o.find("box"), Value(hub.box_id()));
  const auto& convs = o.find("conversations")->as_array();
  // The closed conversation is left out, and c_new (updated 20) comes before c_old (updated 10).
  ASSERT_EQ(convs.size(), 2u);
  EXPECT_EQ(convs[0], qm::proto::serialize_conversation_info(hub.store().get_conversation("c_new")->info));
  EXPECT_EQ(*convs[1].find("id"), Value("c_old"));
  const auto& approvals = o.find("approvals")->as_array();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(*approvals[0].find("id"), Value(opened.info.id));
  // channels holds the links as set, in the order they were set.
  EXPECT_EQ(*o.find("channels"), Value(Object{{"listen", "127.0.0.1:7425"}, {"relay", "off: no relay"}}));

  // The embedded status is the status operation's answer (the uptime aside, which may tick).
  Value status = h.ok(kDesk, "status");
  Value embedded = *o.find("status");
  EXPECT_EQ(keys_of(embedded), kStatusKeys);
  // uptimeSecs is removed from both, since the two results were taken at different moments and it
  // may have ticked between them.
  embedded.as_object().erase("uptimeSecs");
  status.as_object().erase("uptimeSecs");
  EXPECT_EQ(embedded, status);
}

}  // namespace
}  // namespace qm::hub
