/*
 * Exercises the hub store's conversation, message, approval and file tables against a real
 * database file in a temporary directory. Each test opens a store whose clock returns kNow, writes
 * rows through the store's methods, then often overwrites columns with raw SQL through the test
 * helpers to check how readers fall back or drop rows. The conversation helper builds a baseline
 * row that tests tweak before inserting, and a table of cases drives the update methods from
 * chosen starting states. Two tests call the store from other threads to check for deadlock and
 * for lost writes.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db_access.hpp"
#include "qm-hub/store/store.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::proto::AgentMode;
using qm::proto::ConversationState;
using qm::proto::TargetKind;
using qm::testing::TempDir;

// Fixed clock value handed to the store; an update that stamps the row with the current time sets
// updated to exactly this, which UpdateFamily compares against the baseline 1000.
constexpr int64_t kNow = 1700000000123;

// Opens hub.db inside the temp directory with the fixed clock; a failed open records a non-fatal
// expectation failure and hands the caller null.
std::shared_ptr<Store> open_store(const TempDir& t) {
  auto s = Store::open(t / "hub.db", [] { return kNow; });
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// Baseline row: created is 500, updated defaults to 1000, origin web and mode ask, so tests can
// tell which fields an update touched. Reference, session and profile stay default-constructed
// unless the caller sets them.
StoredConversation conversation(const std::string& id, TargetKind kind = TargetKind::claude,
                                 ConversationState state = ConversationState::idle, int64_t updated = 1000) {
  StoredConversation c;
  c.info.id = id;
  c.info.title = "title of " + id;
  c.info.target.kind = kind;
  c.info.origin = "web";
  c.info.mode = AgentMode::ask;
  c.info.state = state;
  c.info.created = 500;
  c.info.updated = updated;
  return c;
}

// Runs SQL straight against hub.db, bypassing the store, so tests can plant odd values in its
// columns.
void raw(const TempDir& t, const std::string& sql) { testing::raw_exec(t / "hub.db", sql); }

TEST(StoreConversations, StoredWordsAndTheirFallbacks) {
  TempDir t;
  auto s = open_store(t);
  auto pane = conversation("c_pane", TargetKind::pane);
  pane.info.target.reference = "3";
  pane.profile = "ops";
  ASSERT_TRUE(s->insert_conversation(pane).has_value());
  auto got = s->get_conversation("c_pane");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->info.target.kind, TargetKind::pane);
  EXPECT_EQ(got->info.target.reference, "3");
  EXPECT_EQ(got->profile, "ops");
  // A second insert with the same id fails, and the error text is the database message prefixed
  // with "database: ".
  EXPECT_EQ(s->insert_conversation(pane).error(), "database: UNIQUE constraint failed: conversations.id");

  // A claude target reads its session as reference, whatever target_ref holds.
  auto claude = conversation("c_claude");
  claude.info.target.reference = "ignored";
  claude.session = "sess-1";
  ASSERT_TRUE(s->insert_conversation(claude).has_value());
  EXPECT_EQ(s->get_conversation("c_claude")->info.target.reference, "sess-1");
  auto bare = conversation("c_bare");
  bare.info.target.reference = "ignored";
  ASSERT_TRUE(s->insert_conversation(bare).has_value());
  // A claude row with no session reads back with no reference at all, again ignoring the stored
  // target_ref.
  EXPECT_EQ(s->get_conversation("c_bare")->info.target.reference, std::nullopt);

  struct Case {
    const char* column;
    const char* stored;
    std::function<bool(const StoredConversation&)> check;
  };
  // Each case writes one raw column value into c_pane and checks the reader's mapping. Mode is
  // matched after trimming whitespace, non-ASCII space and separator characters included, and
  // regardless of case; unknown mode falls back to ask. "Working" with a capital reads as idle, so
  // state matching does not ignore case, and an unknown target kind reads as claude.
  const std::vector<Case> cases = {
      {"mode", " TRUSTED ", [](auto& c) { return c.info.mode == AgentMode::trusted; }},
      {"mode", "\u3000Watch\u2028", [](auto& c) { return c.info.mode == AgentMode::watch; }},
      {"mode", "sleepy", [](auto& c) { return c.info.mode == AgentMode::ask; }},
      {"state", "Working", [](auto& c) { return c.info.state == ConversationState::idle; }},
      {"state", "waiting", [](auto& c) { return c.info.state == ConversationState::waiting; }},
      {"target_kind", "robot", [](auto& c) { return c.info.target.kind == TargetKind::claude; }},
      {"target_kind", "ploverd", [](auto& c) { return c.info.target.kind == TargetKind::ploverd; }},
  };
  // All cases rewrite the same row in order, so c_pane ends this loop with target_kind ploverd.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + "=" + c.stored);
    raw(t, std::string("UPDATE conversations SET ") + c.column + " = '" + c.stored + "' WHERE id = 'c_pane'");
    auto row = s->get_conversation("c_pane");
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(c.check(*row));
  }
  // target_ref is read only for pane and ploverd targets: a claude row with an odd value there
  // still reads, a pane row with it does not.
  raw(t, "UPDATE conversations SET target_ref = X'3432' WHERE id IN ('c_claude', 'c_pane')");
  // target_ref now holds a blob instead of text; the claude row still reads because its reference
  // comes from the session.
  auto odd = s->get_conversation("c_claude");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->info.target.reference, "sess-1");
  // With c_pane's kind set to pane, the reader consults target_ref, and the blob there makes the
  // whole row unreadable.
  raw(t, "UPDATE conversations SET target_kind = 'pane' WHERE id = 'c_pane'");
  EXPECT_EQ(s->get_conversation("c_pane"), std::nullopt);
  // Restores a text reference so c_pane reads again and counts in the list below.
  raw(t, "UPDATE conversations SET target_ref = '3' WHERE id = 'c_pane'");

  // A wrong type in a required column: none, and left out of the list.
  raw(t, "UPDATE conversations SET created = 'soon' WHERE id = 'c_bare'");
  EXPECT_EQ(s->get_conversation("c_bare"), std::nullopt);
  // The list including closed rows skips c_bare, leaving c_pane and c_claude.
  EXPECT_EQ(s->list_conversations(true).size(), 2u);
}

TEST(StoreConversations, ListLeavesOutClosedAndOrdersByUpdate) {
  TempDir t;
  auto s = open_store(t);
  ASSERT_TRUE(s->insert_conversation(conversation("c_old", TargetKind::claude, ConversationState::idle, 1)).has_value());
  ASSERT_TRUE(
      s->insert_conversation(conversation("c_new", TargetKind::claude, ConversationState::working, 3)).has_value());
  ASSERT_TRUE(
      s->insert_conversation(conversation("c_shut", TargetKind::claude, ConversationState::closed, 2)).has_value());
  auto ids = [](const std::vector<StoredConversation>& cs) {
    std::vector<std::string> out;
    for (auto& c : cs) out.push_back(c.info.id);
    return out;
  };
  // Rows come newest updated first (3, then 1). Without closed rows c_shut is left out; with them
  // its updated of 2 slots it between the other two.
  EXPECT_EQ(ids(s->list_conversations(false)), (std::vector<std::string>{"c_new", "c_old"}));
  EXPECT_EQ(ids(s->list_conversations(true)), (std::vector<std::string>{"c_new", "c_shut", "c_old"}));
}

TEST(StoreConversations, UpdateFamily) {
  TempDir t;
  auto s = open_store(t);
  using CS = ConversationState;
  // Each case inserts a fresh row in state start, applies one update and expects both the returned
  // row and the stored row in state want. moves_updated says whether the update stamps updated
  // with kNow or leaves the baseline 1000.
  struct Case {
    const char* name;
    CS start;
    std::function<ConversationUpdate(Store&, const std::string&)> update;
    CS want;
    bool moves_updated;
  };
  // Approval lookups that report no pending approval, or some, whatever conversation id they are
  // asked about.
  const PendingApprovals none = [](const std::string&) { return false; };
  const PendingApprovals some = [](const std::string&) { return true; };
  // Ask moves idle to waiting but leaves closed alone. Settle from waiting takes the given state
  // only when no approval is pending, and leaves idle alone. Binding a target reopens a closed row
  // as idle. Setting the state stamps updated even on a closed row it leaves closed.
  const std::vector<Case> cases = {
      {"ask on idle", CS::idle, [](Store& st, auto& id) { return st.update_conversation_on_ask(id); }, CS::waiting, false},
      {"ask on closed", CS::closed, [](Store& st, auto& id) { return st.update_conversation_on_ask(id); }, CS::closed, false},
      {"settle, none pending, a turn runs", CS::waiting,
       [&](Store& st, auto& id) { return st.update_conversation_on_settle(id, none, CS::working); }, CS::working, false},
      {"settle, none pending, no turn", CS::waiting,
       [&](Store& st, auto& id) { return st.update_conversation_on_settle(id, none, CS::idle); }, CS::idle, false},
      {"settle, another pending", CS::waiting,
       [&](Store& st, auto& id) { return st.update_conversation_on_settle(id, some, CS::idle); }, CS::waiting, false},
      {"settle when idle", CS::idle, [&](Store& st, auto& id) { return st.update_conversation_on_settle(id, none, CS::working); },
       CS::idle, false},
      {"stop on working", CS::working, [](Store& st, auto& id) { return st.update_conversation_on_stop(id); }, CS::idle,
       false},
      {"stop on closed", CS::closed, [](Store& st, auto& id) { return st.update_conversation_on_stop(id); }, CS::closed,
       false},
      {"close", CS::working, [](Store& st, auto& id) { return st.update_conversation_closed(id); }, CS::closed, true},
      {"state on closed", CS::closed,
       [](Store& st, auto& id) { return st.update_conversation_state(id, std::nullopt, CS::working); }, CS::closed,
       true},
      {"state", CS::idle,
       [](Store& st, auto& id) { return st.update_conversation_state(id, std::nullopt, CS::working); }, CS::working,
       true},
      {"target on closed", CS::closed,
       [](Store& st, auto& id) { return st.update_conversation_target(id, TargetKind::pane, "7"); }, CS::idle, true},
      {"at start, working", CS::working, [](Store& st, auto& id) { return st.update_conversation_at_start(id); },
       CS::idle, false},
      {"at start, waiting", CS::waiting, [](Store& st, auto& id) { return st.update_conversation_at_start(id); },
       CS::idle, false},
      {"at start, closed", CS::closed, [](Store& st, auto& id) { return st.update_conversation_at_start(id); },
       CS::closed, false},
      {"mode", CS::working, [](Store& st, auto& id) { return st.update_conversation_mode(id, AgentMode::watch); },
       CS::working, true},
      {"session", CS::waiting, [](Store& st, auto& id) { return st.update_conversation_session(id, "s"); },
       CS::waiting, false},
      {"inbound", CS::idle, [](Store& st, auto& id) { return st.update_conversation_on_inbound(id, "tg:1"); },
       CS::idle, false},
  };
  // Gives each case its own row id (c_0, c_1, ...), so no case sees another's changes.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "c_" + std::to_string(n++);
    ASSERT_TRUE(s->insert_conversation(conversation(id, TargetKind::claude, c.start, 1000)).has_value());
    auto r = c.update(*s, id);
    // The outer result is the call's success; the inner optional is whether the row was found.
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->info.state, c.want);
    auto stored = s->get_conversation(id);
    EXPECT_EQ(stored->info.state, c.want);
    EXPECT_EQ(stored->info.updated, c.moves_updated ? kNow : 1000);
  }
  // An update on an unknown id still succeeds, but returns no row.
  auto missing = s->update_conversation_on_ask("c_missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(StoreConversations, PendingApprovalsAreAskedOutsideTheStoreLocks) {
  TempDir t;
  auto s = open_store(t);
  ASSERT_TRUE(s->insert_conversation(conversation("c_1", TargetKind::claude, ConversationState::waiting)).has_value());
  ASSERT_TRUE(s->insert_conversation(conversation("c_2")).has_value());
  // The approval table answers under its own lock and may write rows meanwhile: a callback that
  // reaches back into the store must not find a store lock held.
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  // Runs on a detached thread so that a deadlock shows up as a timeout instead of hanging the
  // test. s and done are captured by value so they stay alive even if the thread never returns.
  std::thread([s, done] {
    auto r = s->update_conversation_on_settle("c_1", [&](const std::string&) {
      // Reports "pending" once the nested ask on c_2 succeeds, so settle must leave c_1 waiting
      // instead of moving it to working.
      return s->update_conversation_on_ask("c_2").has_value();
    }, qm::proto::ConversationState::working);
    done->set_value(r.has_value() && r->has_value());
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the settle deadlocked";
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(s->get_conversation("c_1")->info.state, ConversationState::waiting);
  EXPECT_EQ(s->get_conversation("c_2")->info.state, ConversationState::waiting);
}

TEST(StoreConversations, UpdateDetails) {
  TempDir t;
  auto s = open_store(t);
  auto c = conversation("c_1");
  c.info.mode = AgentMode::trusted;
  c.info.last = "before";
  ASSERT_TRUE(s->insert_conversation(c).has_value());

  // A 200-character last message is cut to 119 x's followed by one ellipsis character.
  auto r = s->update_conversation_state("c_1", std::string(200, 'x'), ConversationState::working);
  EXPECT_EQ((*r)->info.last, std::string(119, 'x') + "\u2026");
  // Passing no text keeps the previous last value rather than clearing it.
  r = s->update_conversation_state("c_1", std::nullopt, ConversationState::idle);
  EXPECT_EQ((*r)->info.last, std::string(119, 'x') + "\u2026");

  // Binding to a claude target stores the session, not the given reference.
  ASSERT_TRUE(s->update_conversation_session("c_1", "sess-9").has_value());
  // The reference comes from the session set just above, so "given" is dropped.
  r = s->update_conversation_target("c_1", TargetKind::claude, "given");
  EXPECT_EQ((*r)->info.target.reference, "sess-9");
  // A ploverd binding with no reference reads back with none.
  r = s->update_conversation_target("c_1", TargetKind::ploverd, std::nullopt);
  EXPECT_EQ((*r)->info.target.reference, std::nullopt);
  // The work-order update puts its argument in the target reference of this ploverd-bound row,
  // checked by rereading the row.
  r = s->update_conversation_for_work_order("c_1", "wo-1");
  EXPECT_EQ(s->get_conversation("c_1")->info.target.reference, "wo-1");

  // At start also resets the trusted mode set on insert back to ask.
  r = s->update_conversation_at_start("c_1");
  EXPECT_EQ((*r)->info.mode, AgentMode::ask);
  // stopped_at stamps updated with the given time, 4242, not the store clock.
  r = s->update_conversation_stopped_at("c_1", 4242);
  EXPECT_EQ(s->get_conversation("c_1")->info.updated, 4242);
  // Origin, created and profile never change.
  auto final = s->get_conversation("c_1");
  EXPECT_EQ(final->info.origin, "web");
  EXPECT_EQ(final->info.created, 500);
}

TEST(StoreConversations, ConcurrentUpdatesLoseNothing) {
  TempDir t;
  auto s = open_store(t);
  ASSERT_TRUE(s->insert_conversation(conversation("c_1")).has_value());
  // Start flag that holds all threads until every one exists, so their updates overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Each thread changes its own field once while the others keep rewriting the row.
  std::vector<std::function<void()>> once = {
      [&] { ASSERT_TRUE(s->update_conversation_session("c_1", "sess").has_value()); },
      [&] { ASSERT_TRUE(s->update_conversation_on_inbound("c_1", "chat").has_value()); },
      [&] { ASSERT_TRUE(s->update_conversation_mode("c_1", AgentMode::watch).has_value()); },
      [&] { ASSERT_TRUE(s->update_conversation_for_work_order("c_1", "ref").has_value()); },
  };
  // Thread i makes its one-off change at iteration 20 + 7i (20, 27, 34, 41) between state
  // rewrites. If a state rewrite overwrote a field another thread had just set, the checks below
  // would fail.
  for (size_t i = 0; i < once.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 60; ++k) {
        if (k == 20 + static_cast<int>(i) * 7) once[i]();
        ASSERT_TRUE(s->update_conversation_state("c_1", std::to_string(k), ConversationState::working).has_value());
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  auto c = s->get_conversation("c_1");
  EXPECT_EQ(c->session, "sess");
  EXPECT_EQ(c->chat, "chat");
  EXPECT_EQ(c->info.mode, AgentMode::watch);
  // The conversation is a claude one: its reference follows the session.
  EXPECT_EQ(c->info.target.reference, "sess");
}

TEST(StoreConversations, Messages) {
  TempDir t;
  auto s = open_store(t);
  // Builds an assistant message in c_1 with non-ASCII text, to check that the text round-trips
  // unchanged.
  auto msg = [](std::string id, int64_t ts) {
    qm::proto::MessageInfo m;
    m.id = std::move(id);
    m.conversation = "c_1";
    m.role = qm::proto::Role::assistant;
    m.trust = qm::proto::Trust::tool_output;
    m.sender = "claude";
    m.channel = "claude";
    m.text = "hello \u00e9";
    m.ts = ts;
    return m;
  };
  auto a = msg("m_a", 10);
  a.attachments = {{"f_1", "a.txt", "text/plain", 12}, {"f_2", "b.png", "image/png", 99}};
  // The second argument is a seq; m_b and m_c share ts 20 with seq 3 and 2.
  ASSERT_TRUE(s->insert_message(a, 1).has_value());
  ASSERT_TRUE(s->insert_message(msg("m_b", 20), 3).has_value());
  ASSERT_TRUE(s->insert_message(msg("m_c", 20), 2).has_value());
  ASSERT_TRUE(s->insert_message(msg("m_other", 5), 4).has_value());
  // Reinserting m_a fails even under a new seq, because its id is already stored.
  EXPECT_FALSE(s->insert_message(a, 9).has_value());

  auto ids = [](const std::vector<qm::proto::MessageInfo>& ms) {
    std::vector<std::string> out;
    for (auto& m : ms) out.push_back(m.id);
    return out;
  };
  // The two newest, older first; equal times in seq order.
  EXPECT_EQ(ids(s->recent_messages("c_1", 2)), (std::vector<std::string>{"m_c", "m_b"}));
  // Ordered by ts, then seq: m_other at 5, m_a at 10, then m_c (seq 2) before m_b (seq 3).
  auto all = s->recent_messages("c_1", 100);
  ASSERT_EQ(ids(all), (std::vector<std::string>{"m_other", "m_a", "m_c", "m_b"}));
  EXPECT_EQ(all[1].attachments, a.attachments);
  EXPECT_EQ(all[1].text, "hello \u00e9");
  EXPECT_TRUE(all[2].attachments.empty());
  // A message without attachments is stored as an empty JSON array.
  std::string stored = testing::raw_text(t / "hub.db", "SELECT attachments FROM messages WHERE id = 'm_b'");
  EXPECT_EQ(stored, "[]");

  // An unknown role reads as system, a trust of "Web" reads as forwarded, and a JSON object where
  // a list is expected gives no attachments; the row itself still reads.
  raw(t, "UPDATE messages SET role = 'wizard', trust = 'Web', attachments = '{\"not\":\"a list\"}' WHERE id = 'm_a'");
  // A non-integer ts makes m_b unreadable, so it drops out of the list.
  raw(t, "UPDATE messages SET ts = 'late' WHERE id = 'm_b'");
  all = s->recent_messages("c_1", 100);
  ASSERT_EQ(ids(all), (std::vector<std::string>{"m_other", "m_a", "m_c"}));
  EXPECT_EQ(all[1].role, qm::proto::Role::system);
  EXPECT_EQ(all[1].trust, qm::proto::Trust::forwarded);
  EXPECT_TRUE(all[1].attachments.empty());
}

TEST(StoreConversations, ApprovalsAndFiles) {
  TempDir t;
  auto s = open_store(t);
  qm::proto::ApprovalInfo a;
  a.id = "a_1";
  a.conversation = "c_1";
  a.tier = 2;
  a.source = qm::proto::ApprovalSource::claude;
  a.summary = "run ls";
  a.hash = "h";
  a.requester = "claude";
  a.tainted = true;
  a.created = 100;
  a.expires = 200;
  a.state = qm::proto::ApprovalState::pending;
  ASSERT_TRUE(s->upsert_approval(a).has_value());
  auto b = a;
  b.state = qm::proto::ApprovalState::allowed;
  b.answered_by = "web:d_1";
  b.created = 999;
  b.summary = "changed";
  b.tier = 3;
  // Upserting the same id again changes state, answered_by and tier, but the row keeps the first
  // created time and summary, as the single row read below shows.
  ASSERT_TRUE(s->upsert_approval(b).has_value());
  // Reads the stored columns directly: tainted is kept as 1 and the source as text.
  auto row = testing::with_db(t / "hub.db", [](const Db& db) {
    Stmt st(db, "SELECT COUNT(*), state, answered_by, created, summary, tier, tainted, source FROM approvals");
    st.step();
    return std::tuple{st.int64(0), st.text(1), st.text(2), st.int64(3), st.text(4), st.int64(5), st.int64(6),
                      st.text(7)};
  });
  EXPECT_EQ(row, (std::tuple<int64_t, std::string, std::string, int64_t, std::string, int64_t, int64_t, std::string>{
                     1, "allowed", "web:d_1", 100, "run ls", 3, 1, "claude"}));

  ASSERT_TRUE(s->insert_file({"f_1", "notes.txt", "text/plain", 42}, "c_1", "/data/f_1", 7).has_value());
  // A second file with the same id is refused.
  EXPECT_FALSE(s->insert_file({"f_1", "x", "y", 1}, "c_1", "/p", 8).has_value());
  EXPECT_EQ(s->get_file("f_1"), (StoredFile{"f_1", "notes.txt", "text/plain", 42, "/data/f_1", "c_1"}));
  EXPECT_EQ(s->get_file("f_2"), std::nullopt);
  // A non-integer size makes the file unreadable, so get_file returns none.
  raw(t, "UPDATE files SET size = 'big' WHERE id = 'f_1'");
  EXPECT_EQ(s->get_file("f_1"), std::nullopt);
}

}  // namespace
}  // namespace qm::hub
