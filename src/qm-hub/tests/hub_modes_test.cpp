// Trusted-mode deadlines, the mode change, and the clock's expiry of trusted modes and file tickets.
#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::AgentMode;
using qm::proto::Object;
using qm::proto::Value;
using testing::HubFixture;

// A paired phone caller shared by the tests; the mode changes it makes are audited with the actor
// "device:dev_1".
const Caller kPhone{Caller::Device{"dev_1", "phone", {"read", "approve-destructive"}}};

// Writes the row straight into the store, so no audit entry or event comes of it. ASSERT_TRUE in a
// void helper returns only from the helper, so the calling test keeps running after a failed
// insert.
void add_conversation(Hub& hub, const std::string& id, AgentMode mode) {
  StoredConversation c;
  c.info.id = id;
  c.info.title = "t " + id;
  c.info.origin = "web";
  c.info.mode = mode;
  c.info.state = qm::proto::ConversationState::idle;
  c.info.created = 1;
  c.info.updated = 2;
  ASSERT_TRUE(hub.store().insert_conversation(c).has_value());
}

// The members must stay in this order: the hub comes from `f`, `conversations` is read from what
// `make` just set, and the subscription needs the hub. Subscribing at construction means `emitted`
// sees every event from then on.
struct ModeHub {
  HubFixture f;
  std::shared_ptr<Hub> hub = f.make();
  Conversations* conversations = f.conversations.get();
  Receiver<HubEvent> events = hub->events().subscribe();

  // Moves only the hub's steady clock, not the wall clock `now`. Trusted-mode deadlines and
  // file-ticket expiries are measured on this clock.
  void advance(std::chrono::nanoseconds d) { f.mono_ns->fetch_add(d.count()); }
  // Drains without blocking, so each call returns only the events since the last call.
  std::vector<HubEvent> emitted() {
    std::vector<HubEvent> out;
    while (auto e = events.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Re-reads the audit database on each call and keeps only the "mode.set" entries.
  std::vector<AuditEntry> mode_entries() {
    std::vector<AuditEntry> out;
    for (auto& e : f.audited())
      if (e.kind == "mode.set") out.push_back(std::move(e));
    return out;
  }
};

TEST(HubModes, TrustedIsStoredAuditedAnnouncedAndEndsAtItsDeadline) {
  ModeHub m;
  add_conversation(*m.hub, "c_1", AgentMode::ask);
  // Asks for 5 minutes, so the deadline is 5 minutes past the steady time at the call.
  m.conversations->apply_mode(kPhone, "c_1", AgentMode::trusted, true, 5);

  auto row = m.hub->store().get_conversation("c_1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->info.mode, AgentMode::trusted);
  auto entries = m.mode_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "device:dev_1");
  EXPECT_EQ(entries[0].channel, "web");
  EXPECT_EQ(entries[0].conversation, "c_1");
  // The audit data carries the requested mode and minutes.
  EXPECT_EQ(entries[0].data, Value(Object{{"mode", "trusted"}, {"minutes", 5}}));
  auto events = m.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "conversation.updated");
  EXPECT_EQ(events[0].conversation, "c_1");
  // The announcement carries the row as stored after the change.
  EXPECT_EQ(events[0].data, qm::proto::serialize_conversation_info(row->info));

  // Trusted only while the deadline lies strictly ahead, whatever the stored row says.
  m.advance(5min - 1ns);
  // At 5 min − 1 ns the deadline is still ahead.
  EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::trusted);
  m.advance(1ns);
  // At exactly 5 min the deadline is no longer strictly ahead, so the mode reads as ask.
  EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::ask);
  // The stored row is not rewritten when the deadline passes; only `effective_mode` changes.
  EXPECT_EQ(m.hub->store().get_conversation("c_1")->info.mode, AgentMode::trusted);
}

// Worked lengths: no minutes gives 10 min, 0 is raised to 1 min, 7 and 120 are kept, and 500 is
// cut to 120.
TEST(HubModes, LengthOfATrustedGrant) {
  struct Case {
    bool with_minutes;
    uint32_t minutes;
    std::chrono::minutes length;
  };
  for (const auto& c : {Case{false, 0, 10min}, Case{true, 0, 1min}, Case{true, 7, 7min}, Case{true, 120, 120min},
                        Case{true, 500, 120min}}) {
    // Labels any failure with the case that produced it.
    SCOPED_TRACE(::testing::Message() << c.with_minutes << " " << c.minutes);
    // A fresh hub for each case, so no deadline carries over between cases.
    ModeHub m;
    add_conversation(*m.hub, "c_1", AgentMode::ask);
    m.conversations->apply_mode(Caller{Caller::Desk{}}, "c_1", AgentMode::trusted, c.with_minutes, c.minutes);
    m.advance(c.length - 1ns);
    EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::trusted);
    m.advance(1ns);
    EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::ask);
    // The audit entry shows what was asked for, not what it came to.
    EXPECT_EQ(m.mode_entries().back().data.as_object().find("minutes")->is_null(), !c.with_minutes);
  }
}

// The second grant is made at 2 min for 5 minutes, so the deadline moves to 7 min. The checks
// below fall at 7 min − 1 ns and 7 min, three minutes before the first grant's 10 would have
// ended.
TEST(HubModes, ASecondGrantReplacesTheDeadline) {
  ModeHub m;
  add_conversation(*m.hub, "c_1", AgentMode::ask);
  m.conversations->apply_mode(kPhone, "c_1", AgentMode::trusted, true, 10);
  m.advance(2min);
  m.conversations->apply_mode(kPhone, "c_1", AgentMode::trusted, true, 5);
  m.advance(5min - 1ns);
  EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::trusted);
  m.advance(1ns);
  EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::ask);
}

TEST(HubModes, OtherModesDropTheDeadline) {
  ModeHub m;
  add_conversation(*m.hub, "c_1", AgentMode::ask);
  add_conversation(*m.hub, "c_w", AgentMode::watch);
  // A watch row has no deadline and reads as watch.
  EXPECT_EQ(m.conversations->effective_mode("c_w"), AgentMode::watch);
  // An id the store does not know reads as ask.
  EXPECT_EQ(m.conversations->effective_mode("c_none"), AgentMode::ask);

  m.conversations->apply_mode(kPhone, "c_1", AgentMode::trusted, true, 60);
  // Leaving trusted drops the 60-minute deadline. Without minutes, the audit records minutes as
  // null.
  m.conversations->apply_mode(kPhone, "c_1", AgentMode::watch, false, 0);
  EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::watch);
  EXPECT_EQ(m.mode_entries().back().data, Value(Object{{"mode", "watch"}, {"minutes", Value()}}));
  // A row that says trusted without a running deadline (as after a restart) is ask.
  ASSERT_TRUE(m.hub->store().update_conversation_mode("c_1", AgentMode::trusted).has_value());
  EXPECT_EQ(m.conversations->effective_mode("c_1"), AgentMode::ask);
}

// Applying a mode to an unknown id is a silent no-op for the audit log and the event stream.
TEST(HubModes, AConversationTheStoreDoesNotKnowIsNeitherAuditedNorAnnounced) {
  ModeHub m;
  m.conversations->apply_mode(kPhone, "c_gone", AgentMode::trusted, true, 5);
  EXPECT_TRUE(m.mode_entries().empty());
  EXPECT_TRUE(m.emitted().empty());
}

TEST(HubModes, ClockEndsPassedTrustedModesAsTheDesk) {
  ModeHub m;
  add_conversation(*m.hub, "c_short", AgentMode::ask);
  add_conversation(*m.hub, "c_long", AgentMode::ask);
  m.conversations->apply_mode(kPhone, "c_short", AgentMode::trusted, true, 1);
  m.conversations->apply_mode(kPhone, "c_long", AgentMode::trusted, true, 10);
  (void)m.emitted();

  // Still 1 ns before c_short's deadline, so `expire_due` must add nothing to the two grant
  // entries.
  m.advance(1min - 1ns);
  m.conversations->expire_due();
  EXPECT_EQ(m.mode_entries().size(), 2u);

  // The hub was busy: the tick comes well after the deadline.
  m.advance(3min);
  // Now at 4 min: c_short's 1-minute deadline has passed, but c_long's 10-minute one has not.
  m.conversations->expire_due();
  EXPECT_EQ(m.hub->store().get_conversation("c_short")->info.mode, AgentMode::ask);
  EXPECT_EQ(m.hub->store().get_conversation("c_long")->info.mode, AgentMode::trusted);
  EXPECT_EQ(m.conversations->effective_mode("c_long"), AgentMode::trusted);
  auto entries = m.mode_entries();
  ASSERT_EQ(entries.size(), 3u);
  // The expiry is recorded as a desk change to ask with null minutes.
  EXPECT_EQ(entries[2].actor, "desk");
  EXPECT_EQ(entries[2].channel, "desk");
  EXPECT_EQ(entries[2].conversation, "c_short");
  EXPECT_EQ(entries[2].data, Value(Object{{"mode", "ask"}, {"minutes", Value()}}));
  // The grants' events were drained earlier, so only the expiry of c_short is announced here.
  auto events = m.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "conversation.updated");
  EXPECT_EQ(events[0].conversation, "c_short");

  // Once ended it stays ended: the next tick changes nothing.
  m.conversations->expire_due();
  EXPECT_EQ(m.mode_entries().size(), 3u);
  EXPECT_TRUE(m.emitted().empty());
}

// The bool given to `take` picks the direction. True matched the ticket carrying a file id, and
// false matched the one carrying a conversation id.
TEST(HubFileTickets, OneUseInItsOwnDirectionUntilItExpires) {
  ModeHub m;
  auto now = m.hub->monotonic_now();
  // Expiries are based on `monotonic_now`, which follows the fixture's `mono_ns`, so `advance` can
  // reach them.
  m.hub->file_tickets().grant("get-1", FileTicket{"device:dev_1", "f_1", std::nullopt, now + 60s});
  m.hub->file_tickets().grant("put-1", FileTicket{"device:dev_1", std::nullopt, "c_1", now + 60s});

  // The wrong direction leaves the ticket usable.
  EXPECT_FALSE(m.hub->file_tickets().take("get-1", false));
  EXPECT_FALSE(m.hub->file_tickets().take("put-1", true));
  // An unknown ticket id is refused like a wrong direction.
  EXPECT_FALSE(m.hub->file_tickets().take("nope", true));
  auto got = m.hub->file_tickets().take("get-1", true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->actor, "device:dev_1");
  EXPECT_EQ(got->file_id, "f_1");
  // A ticket serves once; the successful take removed it.
  EXPECT_FALSE(m.hub->file_tickets().take("get-1", true));

  // At its expiry it no longer serves, and stays in the map until the clock's tick.
  m.advance(60s);
  // At exactly 60 s the expiry is not ahead, so even the right direction is refused.
  EXPECT_FALSE(m.hub->file_tickets().take("put-1", false));
  // The one left is put-1. get-1 left when it was taken, and the expired ticket stays until a
  // sweep.
  EXPECT_EQ(m.hub->file_tickets().size(), 1u);
}

TEST(HubFileTickets, ClockRemovesTicketsAtOrBeforeNow) {
  ModeHub m;
  auto now = m.hub->monotonic_now();
  // Expiries fall at 30 s, 60 s and 60 s + 1 ns; after advancing 60 s, the first two are due.
  m.hub->file_tickets().grant("early", FileTicket{"desk", "f_1", std::nullopt, now + 30s});
  m.hub->file_tickets().grant("exact", FileTicket{"desk", "f_2", std::nullopt, now + 60s});
  m.hub->file_tickets().grant("later", FileTicket{"desk", std::nullopt, "c_1", now + 60s + 1ns});
  m.advance(60s);
  // The conversations' clock tick also sweeps the hub's file tickets.
  m.conversations->expire_due();
  EXPECT_EQ(m.hub->file_tickets().size(), 1u);
  // The surviving ticket still serves in its own direction.
  EXPECT_TRUE(m.hub->file_tickets().take("later", false));
}

}  // namespace
}  // namespace qm::hub
