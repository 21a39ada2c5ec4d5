// The bookkeeping operations workers report through: messages out, deltas, state, the worker's end.
#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-hub/conversations/conversations.hpp"

namespace qm::hub {
namespace {

using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::Role;
using qm::proto::Trust;
using qm::proto::Value;
using testing::ConversationHub;
using testing::RecordingWorker;

TEST(PostMessageOut, TheChannelIsHubOnlyForTheSenderHub) {
  ConversationHub h;
  const std::string id = h.create();
  h.emitted();
  // Only the exact sender "hub" gets the hub channel; a trailing space, other letter case or an
  // empty sender all count as worker.
  const std::pair<std::string, std::string> cases[] = {
      {"hub", "hub"}, {"hub ", "worker"}, {"Hub", "worker"}, {"claude", "worker"}, {"", "worker"}};
  for (const auto& [sender, channel] : cases) {
    // No id is given, so post makes one starting with "m_" and returns it, and the event carries
    // that same id.
    const std::string m = h.conversations->post(id, std::nullopt, Role::system, Trust::owner_typed, sender, "x");
    EXPECT_EQ(m.rfind("m_", 0), 0u) << m;
    auto events = h.emitted();
    ASSERT_EQ(events.size(), 1u) << sender;
    EXPECT_EQ(events[0].kind, "message.out");
    EXPECT_EQ(events[0].conversation, id);
    EXPECT_EQ(*events[0].data.find("channel"), Value(channel)) << "sender '" << sender << "'";
    EXPECT_EQ(*events[0].data.find("id"), Value(m));
  }
  // Non-assistant roles leave the conversation untouched; every message is stored with its seq.
  EXPECT_EQ(h.hub->store().recent_messages(id, 100).size(), std::size(cases));
}

TEST(PostMessageOut, AGivenIdIsKeptAndALongAssistantTextCutsLast) {
  ConversationHub h;
  const std::string id = h.create();
  ASSERT_TRUE(h.hub->store().update_conversation_state(id, std::nullopt, ConversationState::working));
  h.emitted();
  std::string text(500, 'a');
  // An assistant message keeps the given id and updates the conversation's last text, so two
  // events follow: message.out, then conversation.updated.
  EXPECT_EQ(h.conversations->post(id, "m_given", Role::assistant, Trust::owner_typed, "claude", text), "m_given");
  auto row = h.row(id);
  EXPECT_EQ(row.info.state, ConversationState::working);
  // The 500-character text becomes a preview of 119 characters plus an ellipsis, while the stored
  // message keeps all 500 and the state stays working.
  EXPECT_EQ(row.info.last, std::string(119, 'a') + "…");
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"message.out " + id, "conversation.updated " + id}));
  auto stored = h.hub->store().recent_messages(id, 10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "m_given");
  EXPECT_EQ(stored[0].text, text);
}

TEST(EmitMessageDelta, IsAnnouncedButNeverStored) {
  ConversationHub h;
  const std::string id = h.create();
  h.emitted();
  // Stored events are counted before and after: a delta must leave that count unchanged, add no
  // message and write no audit entry, yet still be emitted once.
  auto before = h.hub->store().events_since(0, 1000);
  ASSERT_TRUE(before);
  h.conversations->delta(id, "m_1", "par");
  auto events = h.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "message.delta");
  EXPECT_EQ(events[0].data, Value(Object{{"id", "m_1"}, {"text", "par"}}));
  auto after = h.hub->store().events_since(0, 1000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
  EXPECT_TRUE(h.hub->store().recent_messages(id, 10).empty());
  EXPECT_TRUE(h.audited("message.delta").empty());
}

TEST(SetConversationState, AClosedConversationStaysClosedWhileLastAndUpdatedMove) {
  ConversationHub h;
  const std::string id = h.create();
  ASSERT_TRUE(h.hub->store().update_conversation_closed(id));
  h.emitted();
  h.f.now->store(testing::kClock + 5000);
  // set_state on a closed conversation keeps it closed but still moves last and updated to the
  // clock's new time, and it emits one conversation.updated carrying the serialized row.
  h.conversations->set_state(id, ConversationState::working, "later");
  auto row = h.row(id);
  EXPECT_EQ(row.info.state, ConversationState::closed);
  EXPECT_EQ(row.info.last, "later");
  EXPECT_EQ(row.info.updated, testing::kClock + 5000);
  auto events = h.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "conversation.updated");
  EXPECT_EQ(events[0].data, qm::proto::serialize_conversation_info(row.info));
  // A missing conversation ends silently.
  h.conversations->set_state("c_missing", ConversationState::idle, "x");
  EXPECT_TRUE(h.emitted().empty());
}

TEST(RefreshConversationState, WaitingOnlyWhileAnApprovalIsPending) {
  ConversationHub h;
  const std::string id = h.create();
  const std::string other = h.create();
  auto mine = h.ask(id);
  (void)h.ask(other);
  // turn_ended gives waiting only while one of this conversation's own approvals is pending; the
  // other conversation's pending approval is not counted.
  h.conversations->turn_ended(id);
  EXPECT_EQ(h.row(id).info.state, ConversationState::waiting);
  ASSERT_TRUE(std::holds_alternative<qm::proto::ApprovalInfo>(
      h.hub->approvals().answer(mine.info.id, mine.info.hash, true, Answerer{Answerer::Desk{}}, h.hub->clock_ms())));
  // The answered approval still sits in the table, but only pending ones count.
  h.conversations->turn_ended(id);
  EXPECT_EQ(h.row(id).info.state, ConversationState::idle);
}

TEST(WorkerEnded, RemovesOnlyTheReportingWorkerAndAlwaysAudits) {
  ConversationHub h;
  const std::string id = h.create();
  const std::string bare = h.create();
  auto a = std::make_shared<RecordingWorker>();
  auto b = h.add_worker(id);
  ASSERT_TRUE(h.hub->store().update_conversation_state(id, std::nullopt, ConversationState::working));
  // A's late report finds B in the map and keeps it, working.
  h.conversations->ended(id, a, "claude code exited");
  EXPECT_EQ(h.conversations->workers().find(id), b);
  EXPECT_EQ(h.row(id).info.state, ConversationState::working);
  // The matching report removes the entry and sets the state to idle.
  h.conversations->ended(id, b, "stopped");
  EXPECT_EQ(h.conversations->workers().find(id), nullptr);
  EXPECT_EQ(h.row(id).info.state, ConversationState::idle);
  // No entry at all: still audited and idle.
  ASSERT_TRUE(h.hub->store().update_conversation_state(bare, std::nullopt, ConversationState::working));
  // A null worker with no entry still ends idle and is audited.
  h.conversations->ended(bare, nullptr, "gone");
  EXPECT_EQ(h.row(bare).info.state, ConversationState::idle);
  auto audit = h.audited("worker.ended");
  // All three reports are audited, the stale one included, with hub as actor and channel and the
  // reason under "why".
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].actor, "hub");
  EXPECT_EQ(audit[0].channel, "hub");
  EXPECT_EQ(audit[0].conversation, id);
  EXPECT_EQ(audit[0].data, Value(Object{{"why", "claude code exited"}}));
  EXPECT_EQ(audit[2].conversation, bare);
  // Ending a conversation never calls stop or close on the worker it removes.
  EXPECT_TRUE(b->calls().empty());
}

TEST(Bookkeeping, TaintSessionAndWorkerActions) {
  ConversationHub h;
  const std::string id = h.create();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(h.conversations->turn_taint().is_tainted(id));
  h.conversations->tainted(id);
  EXPECT_TRUE(h.conversations->turn_taint().is_tainted(id));

  h.emitted();
  // session stores the id both as the session and as the target reference and emits one
  // conversation.updated; an unknown conversation emits nothing.
  h.conversations->session(id, "sess-1");
  auto row = h.row(id);
  EXPECT_EQ(row.session, "sess-1");
  EXPECT_EQ(row.info.target.reference, "sess-1");
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"conversation.updated " + id});
  h.conversations->session("c_missing", "s");
  EXPECT_TRUE(h.emitted().empty());

  // audit_action records a worker's tool use under actor claude and channel worker, with the tool
  // and summary as its data.
  audit_action(*h.conversations, id, "Bash", "ls");
  auto audit = h.audited("action");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].actor, "claude");
  EXPECT_EQ(audit[0].channel, "worker");
  EXPECT_EQ(audit[0].data, Value(Object{{"tool", "Bash"}, {"summary", "ls"}}));
}

}  // namespace
}  // namespace qm::hub
