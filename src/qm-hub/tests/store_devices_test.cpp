/*
 * Tests the hub store's device, chat account, current-chat, event log and idempotency tables, each
 * test opening a fresh hub.db in a temporary directory with the store's default clock. A helper
 * builds devices whose created and last-seen times are equal. Several tests overwrite columns with
 * raw SQL to check that unreadable rows read as none and drop out of lists. The event tests fill
 * the log either through append_event or with one recursive SQL insert, then check replay ranges
 * and how trimming moves the lowest sequence number.
 */
#include <gtest/gtest.h>

#include "db_access.hpp"
#include "qm-hub/store/store.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::testing::TempDir;

std::shared_ptr<Store> open_store(const TempDir& t) {
  auto s = Store::open(t / "hub.db");
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// Builds a device with a 65-byte public key of repeated filler, scope as given, created and last
// seen both set to created, and the optional fields left empty.
StoredDevice device(const std::string& id, int64_t created, std::vector<std::string> scope) {
  return StoredDevice{id, "phone of " + id, std::string(65, '\x04'), std::nullopt, std::move(scope), "phone",
                      created, created, std::nullopt};
}

TEST(StoreDevices, RoundTripAndList) {
  TempDir t;
  auto s = open_store(t);
  StoredDevice a = device("d_a", 20, {"read", "chat", "approve"});
  a.account_sub = "user-1";
  StoredDevice b = device("d_b", 10, {});
  ASSERT_TRUE(s->insert_device(a).has_value());
  ASSERT_TRUE(s->insert_device(b).has_value());
  EXPECT_EQ(s->get_device("d_a"), a);
  EXPECT_EQ(s->get_device("d_missing"), std::nullopt);
  auto dup = s->insert_device(a);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "database: UNIQUE constraint failed: devices.id");

  // Revoking returns true only the first time; a second revoke, or one on an unknown id, returns
  // false.
  EXPECT_TRUE(s->revoke_device("d_b", 30));
  EXPECT_FALSE(s->revoke_device("d_b", 40));
  EXPECT_FALSE(s->revoke_device("d_missing", 40));
  auto list = s->list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "d_b");  // oldest first, revoked ones listed too
  EXPECT_EQ(list[0].revoked_at, 30);
  EXPECT_EQ(list[1], a);

  // touch_device sets last seen to the given time.
  s->touch_device("d_a", 99);
  EXPECT_EQ(s->get_device("d_a")->last_seen, 99);
}

TEST(StoreDevices, UnreadableRowsAreNoneOrLeftOut) {
  TempDir t;
  auto s = open_store(t);
  ASSERT_TRUE(s->insert_device(device("d_ok", 1, {"read"})).has_value());
  ASSERT_TRUE(s->insert_device(device("d_bad", 2, {"read"})).has_value());
  // A public key stored as text is not the byte string the reader expects.
  testing::raw_exec(t / "hub.db", "UPDATE devices SET public = 'text' WHERE id = 'd_bad'");
  EXPECT_EQ(s->get_device("d_bad"), std::nullopt);
  auto list = s->list_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "d_ok");
}

TEST(StoreDevices, ScopeCanOnlyNarrow) {
  TempDir t;
  auto s = open_store(t);
  ASSERT_TRUE(s->insert_device(device("d_1", 1, {"read", "chat"})).has_value());
  ASSERT_TRUE(s->insert_device(device("d_0", 1, {})).has_value());
  struct Case {
    std::string id;
    std::vector<std::string> scope;
    bool ok;
    std::vector<std::string> after;
  };
  // Cases run in order on the same rows. A new scope is accepted only if d_1 already holds each
  // entry, matched with case, so "admin" and "Read" are refused. "read" then narrows d_1, after
  // which "chat" is refused because d_1 no longer holds it. An empty scope clears d_1 but fails on
  // a missing id.
  const std::vector<Case> cases = {
      {"d_1", {"admin"}, false, {"read", "chat"}},
      {"d_1", {"Read"}, false, {"read", "chat"}},
      {"d_1", {"read"}, true, {"read"}},
      {"d_1", {"chat"}, false, {"read"}},
      {"d_0", {"read"}, false, {}},
      {"d_1", {}, true, {}},
      {"d_missing", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + join_scopes(c.scope));
    EXPECT_EQ(s->set_device_scope(c.id, c.scope), c.ok);
    // A missing device is skipped, since there is no scope to compare.
    if (auto d = s->get_device(c.id)) {
      EXPECT_EQ(d->scope, c.after);
    }
  }
}

TEST(StoreDevices, ChatAccountsAndCurrentChats) {
  TempDir t;
  auto s = open_store(t);
  StoredChatAccount a{"telegram", "42", "Ann", {"read", "chat"}, 100, std::nullopt};
  ASSERT_TRUE(s->upsert_chat_account(a).has_value());
  EXPECT_TRUE(s->revoke_chat_account("telegram", "42", 150));
  EXPECT_FALSE(s->revoke_chat_account("telegram", "42", 160));
  EXPECT_EQ(s->get_chat_account("telegram", "42")->revoked_at, 150);
  // Pairing again makes it live with the new name and scope; the first creation time stays.
  ASSERT_TRUE(s->upsert_chat_account({"telegram", "42", "Anna", {"read"}, 200, std::nullopt}).has_value());
  EXPECT_EQ(s->get_chat_account("telegram", "42"),
            (StoredChatAccount{"telegram", "42", "Anna", {"read"}, 100, std::nullopt}));
  ASSERT_TRUE(s->upsert_chat_account({"slack", "U1", "Bo", {}, 50, std::nullopt}).has_value());
  // Slack comes first; both its creation time 50 and its channel name sort before telegram's.
  auto list = s->list_chat_accounts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].channel, "slack");
  // Account ids are matched with case: U1 is stored, u1 is not found.
  EXPECT_EQ(s->get_chat_account("slack", "u1"), std::nullopt);

  EXPECT_EQ(s->get_chat_current("tg:42"), std::nullopt);
  ASSERT_TRUE(s->set_chat_current("tg:42", "c_1").has_value());
  // Setting the current chat again replaces the first conversation instead of failing.
  ASSERT_TRUE(s->set_chat_current("tg:42", "c_2").has_value());
  EXPECT_EQ(s->get_chat_current("tg:42"), "c_2");
}

TEST(StoreEvents, AppendReplayTrim) {
  TempDir t;
  auto s = open_store(t);
  // An empty log reports 0 for both ends.
  EXPECT_EQ(s->max_event_seq(), 0u);
  EXPECT_EQ(s->min_event_seq(), 0u);
  using qm::proto::Object;
  using qm::proto::Value;
  // Appends seq 8 to 20 at time 1000 + seq; odd seqs belong to c_1, even ones to no conversation.
  for (uint64_t seq = 8; seq <= 20; ++seq)
    ASSERT_TRUE(s->append_event(seq, 1000 + seq, seq % 2 ? std::optional<std::string>("c_1") : std::nullopt,
                                "message.out", Value(Object{{"n", seq}, {"z", "\u00e9"}, {"a", nullptr}}))
                    .has_value());
  // A repeated seq is refused with a database error.
  auto dup = s->append_event(8, 1, std::nullopt, "x", Value());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().rfind("database: ", 0), 0u);

  // Replay starts after the given seq: after 10 with limit 3 it returns 11, 12 and 13.
  auto ev = s->events_since(10, 3);
  ASSERT_TRUE(ev.has_value());
  ASSERT_EQ(ev->size(), 3u);
  EXPECT_EQ((*ev)[0], (HubEvent{11, 1011, "c_1", "message.out", Value(Object{{"n", 11}, {"z", "\u00e9"}, {"a", nullptr}})}));
  EXPECT_EQ((*ev)[1].seq, 12u);
  EXPECT_EQ((*ev)[1].conversation, std::nullopt);
  EXPECT_EQ((*ev)[2].seq, 13u);
  EXPECT_EQ(s->max_event_seq(), 20u);
  EXPECT_EQ(s->min_event_seq(), 8u);

  // Data that does not parse replays as null; a wrong column type fails the whole replay.
  testing::raw_exec(t / "hub.db", "UPDATE events SET data = '{broken' WHERE seq = 9");
  // After 8 the first event is 9, whose broken data now reads as a null value.
  ev = s->events_since(8, 1);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)[0].data, Value());
  testing::raw_exec(t / "hub.db", "UPDATE events SET kind = X'00' WHERE seq = 19");
  // A blob in seq 19's kind column fails the whole replay, not just that event.
  EXPECT_FALSE(s->events_since(0, 100).has_value());
}

TEST(StoreEvents, TrimKeepsTheNewest) {
  struct Case {
    uint64_t first, last, keep, min_after;
  };
  // Each case fills first..last, then trims to keep. 1..6000 keeping 5000 leaves 1001..6000. A log
  // of exactly 5000 is untouched, and 3..5002 is also 5000 rows, so 3 stays the minimum.
  for (Case c : {Case{1, 6000, 5000, 1001}, Case{1, 5000, 5000, 1}, Case{3, 5002, 5000, 3}}) {
    TempDir t;
    auto s = open_store(t);
    testing::with_db(t / "hub.db", [&](const Db& db) {
      // Generates all rows in one statement; each event's time equals its seq and its data is the
      // JSON text null.
      Stmt st(db,
              "WITH RECURSIVE n(x) AS (SELECT ?1 UNION ALL SELECT x + 1 FROM n WHERE x < ?2) "
              "INSERT INTO events SELECT x, x, NULL, 'k', 'null' FROM n");
      st.bind(1, static_cast<int64_t>(c.first)).bind(2, static_cast<int64_t>(c.last));
      return st.run();
    });
    ASSERT_TRUE(s->trim_events(c.keep).has_value());
    EXPECT_EQ(s->min_event_seq(), c.min_after) << c.first << ".." << c.last;
    EXPECT_EQ(s->max_event_seq(), c.last);
  }
}

TEST(StoreEvents, IdempotencyKeepsTheFirstResultAndPurgesByAge) {
  TempDir t;
  auto s = open_store(t);
  // The first put for a key returns true; a later put keeps the first result and returns false.
  EXPECT_TRUE(s->idem_put("k1", "{\"first\":1}", 5));
  EXPECT_FALSE(s->idem_put("k1", "{\"second\":2}", 6));
  EXPECT_EQ(s->idem_get("k1"), "{\"first\":1}");
  EXPECT_TRUE(s->idem_put("k2", "r", 10));
  EXPECT_TRUE(s->idem_put("k3", "r", 11));
  s->purge_idem(1000);  // nothing is older than "before the epoch"
  EXPECT_TRUE(s->idem_get("k1").has_value());
  s->purge_idem(604800 + 10);  // drops everything stored before second 10
  // k1, stored at 5, goes while k2 at 10 and k3 at 11 stay, so only entries strictly older than
  // the cutoff are dropped.
  EXPECT_EQ(s->idem_get("k1"), std::nullopt);
  EXPECT_TRUE(s->idem_get("k2").has_value());
  EXPECT_TRUE(s->idem_get("k3").has_value());
}

}  // namespace
}  // namespace qm::hub
