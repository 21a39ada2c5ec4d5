/*
 * Tests a hub started over a database that already holds data, the identity and hello frame it
 * presents, and its refusal to start on a corrupt counter. Also covers the session table, the
 * conversations' worker table and the link table. Each test builds its own HubFixture, and with it
 * a private database. Some tests go around the hub: they write rows into the store directly or
 * through raw SQL, before or after a start, then check what the hub makes of them.
 */
#include <gtest/gtest.h>

#include "db_access.hpp"
#include "hub_fixture.hpp"

namespace qm::hub {
namespace {

using qm::proto::AgentMode;
using qm::proto::ConversationState;
using testing::CountingWaker;
using testing::drain;
using testing::HubFixture;

// Builds a row without storing it; the title is the id.
StoredConversation conversation(const std::string& id, AgentMode mode, ConversationState state) {
  StoredConversation c;
  c.info.id = id;
  c.info.title = id;
  c.info.origin = "web";
  c.info.mode = mode;
  c.info.state = state;
  c.info.created = 1;
  c.info.updated = 2;
  return c;
}

TEST(HubState, StartBringsConversationsToRest) {
  HubFixture f;
  {
    // Opened directly, before any hub exists; the scope closes this handle before the hub opens
    // the same file.
    auto store = *Store::open(f.db_path());
    using S = ConversationState;
    // One row for each state: working, waiting, idle and closed.
    for (const auto& c : {conversation("c_work", AgentMode::trusted, S::working),
                          conversation("c_wait", AgentMode::watch, S::waiting),
                          conversation("c_idle", AgentMode::ask, S::idle),
                          conversation("c_shut", AgentMode::trusted, S::closed)})
      ASSERT_TRUE(store->insert_conversation(c).has_value());
  }
  auto hub = f.make();
  auto& st = hub->store();
  // A working, trusted conversation is brought to idle, and its trusted mode falls back to ask.
  EXPECT_EQ(st.get_conversation("c_work")->info.state, ConversationState::idle);
  EXPECT_EQ(st.get_conversation("c_work")->info.mode, AgentMode::ask);
  // A waiting conversation is brought to idle, but its watch mode is kept.
  EXPECT_EQ(st.get_conversation("c_wait")->info.state, ConversationState::idle);
  EXPECT_EQ(st.get_conversation("c_wait")->info.mode, AgentMode::watch);
  EXPECT_EQ(st.get_conversation("c_idle")->info.mode, AgentMode::ask);
  // Closed conversations are not touched.
  EXPECT_EQ(st.get_conversation("c_shut")->info.mode, AgentMode::trusted);
  // The three conversations brought to rest are still open; only c_shut is closed.
  EXPECT_TRUE(hub->has_open_conversations());
  // The changes made on start are not emitted as events.
  EXPECT_EQ(hub->events().head(), 0u);
}

TEST(HubState, IdentityAndHello) {
  HubFixture f;
  qm::config::HubSettings settings;
  settings.account_mode = qm::config::AccountMode::required;
  settings.issuer = "https://id.example";
  // With a 30 s expiry, an approval opened at time 1000 expires at 31000, so these times are in
  // milliseconds.
  settings.limits.approval_expiry_secs = 30;
  settings.limits.pair_attempts_per_hour = 7;
  auto hub = f.make(settings);
  EXPECT_EQ(hub->box_id(), box_id_of(f.public_key));
  EXPECT_EQ(hub->box_public_key(), f.public_key);
  EXPECT_EQ(hub->version(), "0.1.0");
  EXPECT_EQ(hub->pair_limit(), 7u);
  ApprovalRequest r;
  r.summary = "s";
  EXPECT_EQ(hub->approvals().open(r, 1000).info.expires, 31000);

  std::string text;
  qm::proto::write_server_frame(hub->hello_frame("n0nce"), text);
  std::string epoch = *hub->store().meta_get("epoch");
  // The exact text, field order included, with the epoch taken from the meta table.
  EXPECT_EQ(text, "{\"type\":\"hello\",\"protocol\":1,\"nonce\":\"n0nce\",\"server\":{\"name\":\"qm-hub\",\"version\":"
                  "\"0.1.0\",\"boxId\":\"" + hub->box_id() + "\"},\"epoch\":\"" + epoch +
                  "\",\"account\":{\"mode\":\"required\",\"issuer\":\"https://id.example\"}}");
  // A second hub with default settings, whose account mode is off. Its epoch row is deleted after
  // start, and the next hello then carries an empty epoch.
  HubFixture g;
  auto off = g.make();
  text.clear();
  testing::raw_exec(g.db_path(), "DELETE FROM meta WHERE key = 'epoch';");
  qm::proto::write_server_frame(off->hello_frame("n"), text);
  EXPECT_NE(text.find("\"epoch\":\"\",\"account\":{\"mode\":\"off\"}}"), std::string::npos) << text;
}

TEST(HubState, UnreadableNumberingFailsTheStart) {
  HubFixture f;
  ASSERT_TRUE(f.try_make().has_value());
  // The first start created the database; this row plants a counter value that is not a number.
  testing::raw_exec(f.db_path(), "INSERT INTO meta VALUES ('event_seq_reserved', 'lots');");
  auto hub = f.try_make();
  ASSERT_FALSE(hub.has_value());
  // The second start fails and names the meta key.
  EXPECT_EQ(hub.error(), "database: meta event_seq_reserved is not a number");
}

TEST(HubState, SessionTable) {
  HubFixture f;
  auto hub = f.make();
  // On an empty table, disconnect_all reports zero sessions.
  EXPECT_EQ(hub->sessions().disconnect_all("bye"), 0u);
  auto w1 = std::make_shared<CountingWaker>();
  auto w2 = std::make_shared<CountingWaker>();
  // Each add returns the session and the receiver of its queue.
  auto [a, qa] = hub->sessions().add(w1);
  auto [b, qb] = hub->sessions().add(w2);
  // A session counts as signed in only once it has a caller, whether a device or a chat.
  EXPECT_EQ(hub->sessions().count_signed_in(), 0u);
  a->set_caller(Caller{Caller::Device{"dev_a", "phone", {"read"}}});
  b->set_caller(Caller{Caller::Chat{"telegram", "1", "x", {}}});
  EXPECT_EQ(hub->sessions().count_signed_in(), 2u);

  // Kicking matches by device id; the matched session gets a disconnect item and one wake.
  EXPECT_EQ(hub->sessions().kick_device("dev_a", "revoked"), 1u);
  EXPECT_EQ(hub->sessions().kick_device("dev_none", "revoked"), 0u);
  EXPECT_EQ(drain(qa), std::vector<SessionItem>{SessionItem::disconnect("revoked")});
  EXPECT_EQ(w1->wakes.load(), 1);

  // A full queue cannot take the close request: the session is marked dead and woken anyway.
  for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) (void)hub->sessions().kick_device("dev_a", "fill");
  // The fill kicks did not wake w1 again, since it stayed at 1. Only after rearming does the
  // overflowing kick raise the count to 2.
  a->rearm_wake();
  (void)hub->sessions().kick_device("dev_a", "fill");
  EXPECT_TRUE(a->dead());
  EXPECT_EQ(w1->wakes.load(), 2);
  // The dead session is still counted. w1 is not woken again here.
  EXPECT_EQ(hub->sessions().disconnect_all("the hub is stopping"), 2u);
  EXPECT_EQ(w1->wakes.load(), 2);
  EXPECT_EQ(drain(qb), std::vector<SessionItem>{SessionItem::disconnect("the hub is stopping")});
  // Removing an id twice is harmless; b is still signed in.
  hub->sessions().remove(a->id());
  hub->sessions().remove(a->id());
  EXPECT_EQ(hub->sessions().count_signed_in(), 1u);
}

// A worker that accepts every send and does nothing, for table tests.
struct FakeWorker : Worker {
  qm::base::Result<void> send(const std::string&) override { return {}; }
  void stop() override {}
  void close() override {}
};

TEST(HubState, WorkersAndLinks) {
  HubFixture f;
  auto hub = f.make();
  // The worker table belongs to the conversations, not the hub.
  WorkerMap& workers = f.conversations->workers();
  auto w1 = std::make_shared<FakeWorker>();
  auto w2 = std::make_shared<FakeWorker>();
  workers.insert("c_1", w1);
  workers.insert("c_2", w2);
  EXPECT_EQ(workers.find("c_1"), w1);
  EXPECT_EQ(workers.find("c_3"), nullptr);
  // take removes the entry and returns it; a second take finds nothing.
  EXPECT_EQ(workers.take("c_1"), w1);
  EXPECT_EQ(workers.take("c_1"), nullptr);
  EXPECT_EQ(workers.conversations(), std::vector<std::string>{"c_2"});
  // take_all empties the table, so a second call returns nothing.
  EXPECT_EQ(workers.take_all().size(), 1u);
  EXPECT_TRUE(workers.take_all().empty());

  // Insert-if-absent keeps the first worker and hands it back; compare-and-remove leaves a successor.
  EXPECT_EQ(workers.insert_if_absent("c_4", w1), w1);
  EXPECT_EQ(workers.insert_if_absent("c_4", w2), w1);
  // remove_if removes only when the stored worker is the one given.
  EXPECT_FALSE(workers.remove_if("c_4", w2));
  EXPECT_EQ(workers.find("c_4"), w1);
  workers.insert("c_4", w2);
  EXPECT_FALSE(workers.remove_if("c_4", w1));
  EXPECT_TRUE(workers.remove_if("c_4", w2));
  EXPECT_FALSE(workers.remove_if("c_4", w2));
  EXPECT_EQ(workers.find("c_4"), nullptr);

  // set keeps the latest state for each name, and all() returns them ordered by name.
  hub->links().set("relay", "connecting");
  hub->links().set("relay", "connected");
  hub->links().set("listen", "127.0.0.1:7425");
  EXPECT_EQ(hub->links().all(),
            (std::map<std::string, std::string>{{"listen", "127.0.0.1:7425"}, {"relay", "connected"}}));
}

}  // namespace
}  // namespace qm::hub
