/*
 * Tests device.list, device.narrow and device.revoke, plus the keep_listed_scopes filter, against
 * a hub seeded with two devices and one chat account. session_of signs a device's session in, so a
 * test can drain its queue and see which sessions got a disconnect item. After each call the tests
 * check the store, the audit log and, for revocation, the broadcast and stored status event. Some
 * tests call the op_ functions directly, bypassing the dispatcher's scope checks; others go
 * through the dispatcher with a chosen caller.
 */
#include <gtest/gtest.h>

#include "ops_test_support.hpp"
#include "qm-hub/ops/ops_devices.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::CountingWaker;
using testing::device_caller;
using testing::drain;
using testing::kDesk;
using testing::OpsHub;

// Builds a device row with a fixed 65-byte key and no revocation; lastSeen is created plus 5,
// which is why device.list shows 105 and 205.
StoredDevice stored(const std::string& id, std::vector<std::string> scope, int64_t created) {
  return StoredDevice{id, "phone " + id, std::string(65, '\x04'), std::string("sub"), std::move(scope),
                      "phone", created, created + 5, std::nullopt};
}

// Seeds dev_a (read, chat; created 100), dev_b (read, chat, admin; created 200) and the telegram
// account 42 "Ann" (read, chat; created 300); a failed insert is reported without stopping the
// test.
struct DeviceHub : OpsHub {
  DeviceHub() {
    auto& st = hub->store();
    EXPECT_TRUE(st.insert_device(stored("dev_a", {"read", "chat"}, 100)).has_value());
    EXPECT_TRUE(st.insert_device(stored("dev_b", {"read", "chat", "admin"}, 200)).has_value());
    EXPECT_TRUE(st.upsert_chat_account({"telegram", "42", "Ann", {"read", "chat"}, 300, std::nullopt}).has_value());
  }
  // A signed-in session of a device, with its queue.
  std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>> session_of(const std::string& id) {
    // Signs the session in with the device's stored scope, so it matches the rows the operations
    // later change.
    auto s = hub->sessions().add(std::make_shared<CountingWaker>());
    s.first->set_caller(device_caller(id, hub->store().get_device(id)->scope));
    return s;
  }
  std::vector<std::string> audited_kinds() {
    std::vector<std::string> out;
    for (const auto& e : f.audited()) out.push_back(e.kind);
    return out;
  }
  const AuditEntry last_audit() { return f.audited().back(); }
};

// Keeps only the disconnect items, so other queued items cannot disturb the comparisons.
std::vector<SessionItem> disconnects(std::vector<SessionItem> items) {
  std::erase_if(items, [](const SessionItem& i) { return i.kind != SessionItem::Kind::disconnect; });
  return items;
}

TEST(DeviceList, FreshHubAndEveryRowInStoredOrderWithoutSecrets) {
  OpsHub fresh;
  EXPECT_EQ(qm::proto::to_json(fresh.ok(device_caller("d", {"read"}), "device.list")), R"({"devices":[],"chat":[]})");

  DeviceHub h;
  // Revoked at 400 so the listing must show dev_b with revoked true instead of dropping it.
  ASSERT_TRUE(h.hub->store().revoke_device("dev_b", 400));
  // Devices and chat accounts appear in insertion order; no key or subject field is listed;
  // devices carry lastSeen, chat accounts do not, and an account's id is "channel:user".
  EXPECT_EQ(qm::proto::to_json(op_device_list(*h.hub)),
            R"({"devices":[)"
            R"({"id":"dev_a","name":"phone dev_a","kind":"phone","scope":["read","chat"],"created":100,"lastSeen":105,"revoked":false},)"
            R"({"id":"dev_b","name":"phone dev_b","kind":"phone","scope":["read","chat","admin"],"created":200,"lastSeen":205,"revoked":true}],)"
            R"("chat":[{"id":"telegram:42","name":"Ann","channel":"telegram","scope":["read","chat"],"created":300,"revoked":false}]})");
  EXPECT_EQ(h.refused(device_caller("d", {"chat"}), "device.list"), "forbidden: this connection has no read scope");
}

TEST(DeviceNarrow, ADeviceNarrowsItselfAndIsSignedOut) {
  DeviceHub h;
  auto [self, self_rx] = h.session_of("dev_a");
  auto [other, other_rx] = h.session_of("dev_b");
  const Caller a = device_caller("dev_a", {"read", "chat"});

  // Non-string entries are dropped but duplicates are kept, so ["read",7,"read"] becomes
  // ["read","read"].
  EXPECT_EQ(h.ok(a, "device.narrow", Object{{"id", "dev_a"}, {"scope", Value::Array{"read", 7, "read"}}}),
            Value(Object{{"id", "dev_a"}, {"scope", Value::Array{"read", "read"}}}));
  EXPECT_EQ(h.hub->store().get_device("dev_a")->scope, (std::vector<std::string>{"read", "read"}));
  // Only the narrowed device's own session is told to sign in again; dev_b's session keeps
  // running.
  EXPECT_EQ(disconnects(drain(self_rx)),
            (std::vector<SessionItem>{SessionItem::disconnect("scope changed: sign in again")}));
  EXPECT_TRUE(disconnects(drain(other_rx)).empty());
  EXPECT_EQ(h.last_audit().kind, "scope.narrowed");
  EXPECT_EQ(h.last_audit().actor, "device:dev_a");
  EXPECT_EQ(h.last_audit().data, Value(Object{{"device", "dev_a"}, {"scope", Value::Array{"read", "read"}}}));

  // Without a scope argument (or with one that is no list) nothing is left.
  EXPECT_EQ(h.ok(a, "device.narrow", Object{{"id", "dev_a"}, {"scope", "read"}}),
            Value(Object{{"id", "dev_a"}, {"scope", Value::Array{}}}));
  EXPECT_TRUE(h.hub->store().get_device("dev_a")->scope.empty());
  EXPECT_EQ(disconnects(drain(self_rx)).size(), 1u);
  // And an empty scope can be given nothing back.
  EXPECT_EQ(h.refused(a, "device.narrow", Object{{"id", "dev_a"}, {"scope", Value::Array{"read"}}}),
            "forbidden: a scope can only get narrower");
}

TEST(DeviceNarrow, WideningIsRefusedAndAudited) {
  DeviceHub h;
  auto [self, self_rx] = h.session_of("dev_a");
  const Caller a = device_caller("dev_a", {"read", "chat"});
  // admin is not in dev_a's current scope, so the request widens it and is refused; the refusal is
  // audited as scope.denied with the asked list.
  EXPECT_EQ(h.refused(a, "device.narrow", Object{{"id", "dev_a"}, {"scope", Value::Array{"read", "admin"}}}),
            "forbidden: a scope can only get narrower");
  EXPECT_EQ(h.last_audit().kind, "scope.denied");
  EXPECT_EQ(h.last_audit().data, Value(Object{{"device", "dev_a"}, {"asked", Value::Array{"read", "admin"}}}));
  // Byte for byte: "Read" is not "read".
  EXPECT_EQ(h.refused(a, "device.narrow", Object{{"id", "dev_a"}, {"scope", Value::Array{"Read"}}}),
            "forbidden: a scope can only get narrower");
  // After both refusals the stored scope is unchanged and no session was disconnected.
  EXPECT_EQ(h.hub->store().get_device("dev_a")->scope, (std::vector<std::string>{"read", "chat"}));
  EXPECT_TRUE(disconnects(drain(self_rx)).empty());
}

TEST(DeviceNarrow, OthersNeedAdmin) {
  DeviceHub h;
  const size_t audited = h.f.audited().size();
  struct Case {
    Caller caller;
    Value args;
    std::string expected;  // empty: succeeds
  } cases[] = {
      {device_caller("dev_a", {"read", "chat"}), Object{{"id", "dev_b"}, {"scope", Value::Array{"read"}}},
       "forbidden: this connection has no admin scope"},
      {Caller{Caller::Chat{"telegram", "42", "Ann", {"read", "chat"}}}, Object{{"id", "dev_b"}},
       "forbidden: this connection has no admin scope"},
      {device_caller("dev_a", {"read"}), Object{{"scope", Value::Array{}}}, "bad_request: id is required"},
      {device_caller("dev_a", {"read"}), Object{{"id", 5}}, "bad_request: id is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.refused(c.caller, "device.narrow", c.args), c.expected);
  // None of these refusals writes an audit entry.
  EXPECT_EQ(h.f.audited().size(), audited);

  const Caller admin = device_caller("dev_b", {"read", "admin"});
  EXPECT_EQ(h.ok(admin, "device.narrow", Object{{"id", "dev_a"}, {"scope", Value::Array{"chat"}}}),
            Value(Object{{"id", "dev_a"}, {"scope", Value::Array{"chat"}}}));
  // An unknown id gets the narrowing refusal, not not_found.
  EXPECT_EQ(h.refused(admin, "device.narrow", Object{{"id", "dev_none"}}), "forbidden: a scope can only get narrower");
  // The desk may narrow any device, and the audit records it as actor "desk".
  EXPECT_EQ(h.ok(kDesk, "device.narrow", Object{{"id", "dev_b"}, {"scope", Value::Array{"read"}}}),
            Value(Object{{"id", "dev_b"}, {"scope", Value::Array{"read"}}}));
  EXPECT_EQ(h.last_audit().actor, "desk");
}

TEST(DeviceRevoke, ADeviceIsRevokedSignedOutAudited) {
  DeviceHub h;
  auto [a1, a1_rx] = h.session_of("dev_a");
  auto [a2, a2_rx] = h.session_of("dev_a");
  auto [b, b_rx] = h.session_of("dev_b");
  auto events = h.hub->events().subscribe();
  const Caller admin = device_caller("dev_b", {"read", "admin"});

  EXPECT_EQ(h.ok(admin, "device.revoke", Object{{"id", "dev_a"}}), Value(Object{{"revoked", "dev_a"}}));
  EXPECT_EQ(*h.hub->store().get_device("dev_a")->revoked_at, 1700000000);
  // Both sessions of dev_a get the "revoked" disconnect; the admin's own dev_b session gets none.
  for (auto* rx : {&a1_rx, &a2_rx})
    EXPECT_EQ(disconnects(drain(*rx)), (std::vector<SessionItem>{SessionItem::disconnect("revoked")}));
  EXPECT_TRUE(disconnects(drain(b_rx)).empty());
  EXPECT_EQ(h.last_audit().kind, "revoked");
  EXPECT_EQ(h.last_audit().actor, "device:dev_b");
  EXPECT_EQ(h.last_audit().channel, "web");
  EXPECT_EQ(h.last_audit().data, Value(Object{{"id", "dev_a"}}));
  // One status event is broadcast to subscribers and one is stored, so clients that reconnect
  // later can still read it.
  auto event = events.try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, "status");
  EXPECT_EQ(event->data, Value(Object{{"what", "revoked"}, {"id", "dev_a"}}));
  EXPECT_EQ(h.hub->store().events_since(0, 10)->size(), 1u);

  // Final: a second revoke finds nothing live, and the revoked device cannot sign in.
  EXPECT_EQ(h.refused(admin, "device.revoke", Object{{"id", "dev_a"}}),
            "not_found: no live device or chat account dev_a");
  qm::proto::ConnectFrame connect;
  connect.protocol = 1;
  connect.device = "dev_a";
  // A revoked device is refused at connect time as well, not only signed out.
  EXPECT_EQ(h.hub->check_connect("nonce", connect, qm::proto::Via::loopback, std::nullopt).error(), "revoked device");

  // The approve scope does not stand in for admin, even when a device revokes itself.
  EXPECT_EQ(h.refused(device_caller("dev_b", {"read", "chat", "approve"}), "device.revoke", Object{{"id", "dev_b"}}),
            "forbidden: this connection has no admin scope");
  EXPECT_EQ(h.refused(admin, "device.revoke"), "bad_request: id is required");
}

// A chat account's id is "channel:user", split at the first colon only; revoking it disconnects no
// device session, and revoking it again finds nothing live.
TEST(DeviceRevoke, AChatAccountIsNamedByChannelAndUserAndKicksNobody) {
  DeviceHub h;
  auto [a, a_rx] = h.session_of("dev_a");
  ASSERT_TRUE(h.hub->store().upsert_chat_account({"slack", "U1:x", "Bo", {"read"}, 301, std::nullopt}).has_value());
  auto events = h.hub->events().subscribe();

  EXPECT_EQ(qm::proto::to_json_value(op_device_revoke(*h.hub, kDesk, "telegram:42").value()),
            Value(Object{{"revoked", "telegram:42"}}));
  EXPECT_TRUE(h.hub->store().get_chat_account("telegram", "42")->revoked_at.has_value());
  EXPECT_TRUE(drain(a_rx).empty());
  EXPECT_EQ(h.last_audit().kind, "revoked");
  EXPECT_EQ(h.last_audit().actor, "desk");
  EXPECT_EQ(events.try_receive()->data, Value(Object{{"what", "revoked"}, {"id", "telegram:42"}}));
  // The second revoke returns the same not_found error the dispatcher would phrase, compared via
  // op_error.
  EXPECT_EQ(op_device_revoke(*h.hub, kDesk, "telegram:42").error(),
            op_error(qm::proto::ErrorCode::not_found, "no live device or chat account telegram:42"));

  // Split at the first colon only.
  EXPECT_TRUE(op_device_revoke(*h.hub, kDesk, "slack:U1:x").has_value());
  EXPECT_TRUE(h.hub->store().get_chat_account("slack", "U1:x")->revoked_at.has_value());
  // "nobody" has no colon and names no device, so it is refused.
  EXPECT_FALSE(op_device_revoke(*h.hub, kDesk, "nobody").has_value());
}

// Only the listed words survive, each once and in a fixed order rather than input order: read
// comes before approve, and "approve-destructive", "admin" and "Read" are dropped.
TEST(DeviceScopes, ChatAccountsKeepOnlyTheListedWords) {
  EXPECT_EQ(keep_listed_scopes({"approve-destructive", "approve", "read"}), (std::vector<std::string>{"read", "approve"}));
  EXPECT_EQ(keep_listed_scopes({"chat", "admin", "chat", "Read"}), (std::vector<std::string>{"chat"}));
  EXPECT_TRUE(keep_listed_scopes({}).empty());
}

}  // namespace
}  // namespace qm::hub
