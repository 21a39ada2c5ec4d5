// Each road a conversation takes, once, through its one owner: a message in that launches a
// worker, reuses it, or finds none; a stop of one and of all; a close with approvals pending; and
// the state an approval leaves behind by whichever path it ends.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-base/expected.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/ops/approval_answers.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::base::AgentMode;
using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::Trust;
using qm::proto::Value;
using testing::ConversationHub;
using testing::kOwner;
using testing::RecordingWorker;
using testing::ScriptedLauncher;

// Wraps ConversationHub and keeps its own handle on the launcher, so a test can script what the
// next launch returns and read which conversations were launched. The handle only controls the hub
// when the same launcher was passed to the constructor.
struct RoadsHub : ConversationHub {
  std::shared_ptr<ScriptedLauncher> launcher;
  explicit RoadsHub(std::shared_ptr<ScriptedLauncher> l = std::make_shared<ScriptedLauncher>())
      : ConversationHub({}, l), launcher(l) {}

  // Every delivery is made by kOwner as owner-typed text with no files, which is why the audit
  // entry in the first test reads trust "owner-typed" and files [].
  OpOutcome<Delivered> deliver(const std::string& conversation, const std::string& text) {
    return conversations->deliver(kOwner, conversation, text, Trust::owner_typed, {});
  }
  // Reads back at most 100 of the newest messages, enough for every test here.
  std::vector<qm::proto::MessageInfo> messages(const std::string& id) { return hub->store().recent_messages(id, 100); }
  // An approval of the conversation, opened and announced as an asker does.
  ApprovalInfo ask_announced(const std::string& conversation) {
    auto opened = ask(conversation);
    conversations->announce(opened.info);
    return opened.info;
  }
};

// Renders an error as its code word and message, e.g. "unavailable: claude is not installed", so
// one string comparison checks both.
std::string refusal(const OpError& e) { return std::string(qm::base::word_of(e.code)) + ": " + e.message; }

TEST(ConversationRoads, TheFirstMessageLaunchesAndTheSecondReusesTheWorker) {
  RoadsHub h;
  const std::string id = h.create();
  auto worker = std::make_shared<RecordingWorker>();
  h.launcher->then(std::shared_ptr<Worker>(worker));
  // Drains the events so far, so the next read starts with the first delivery's message.in.
  h.emitted();
  auto first = h.deliver(id, "hello");
  auto second = h.deliver(id, "again");
  ASSERT_TRUE(first && second);
  // One launch for two messages: the second delivery found the worker in the map and sent to it
  // directly.
  EXPECT_EQ(h.launcher->launched(), std::vector<std::string>{id});
  EXPECT_EQ(h.conversations->workers().find(id), worker);
  EXPECT_EQ(worker->calls(), (std::vector<std::string>{"send hello", "send again"}));
  auto row = h.row(id);
  EXPECT_EQ(row.info.state, ConversationState::working);
  EXPECT_EQ(row.info.last, "again");

  auto events = h.emitted();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "message.in");
  EXPECT_EQ(events[0].seq, first->seq);
  auto stored = h.messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, first->message);
  EXPECT_EQ(stored[0].sender, "phone");
  EXPECT_EQ(stored[0].channel, "web");
  // Each delivery writes its own audit entry, stored or not, and its actor uses the "device:<id>"
  // form.
  auto audit = h.audited("message.in");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].actor, "device:dev_o");
  EXPECT_EQ(audit[0].data, Value(Object{{"trust", "owner-typed"}, {"text", "hello"}, {"files", Value::Array{}}}));
}

TEST(ConversationRoads, LaunchFailuresPostANoticeAndLeaveTheStateAlone) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "a failing launcher" : "no launcher");
    auto launcher = std::make_shared<ScriptedLauncher>();
    // With no launcher the hub is built with nullptr, and the reassignment below leaves h.launcher
    // pointing at a launcher the hub never sees. The failure scripted next then has no effect, and
    // the hub gives its own refusal.
    RoadsHub h(installed ? launcher : nullptr);
    h.launcher = launcher;
    const std::string id = h.create();
    launcher->then(qm::base::unexpected(std::string("claude is not installed")));
    const std::string why = installed ? "claude is not installed" : "no worker can be started on this hub";
    auto refused = h.deliver(id, "hi");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refusal(refused.error()), "unavailable: " + why);
    EXPECT_EQ(h.conversations->workers().find(id), nullptr);
    auto row = h.row(id);
    EXPECT_EQ(row.info.state, ConversationState::idle);
    auto stored = h.messages(id);
    // The refused message is still stored, followed by a system notice from the hub that repeats
    // the refusal reason.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, "hi");
    EXPECT_EQ(stored[1].text, "Cannot start the worker: " + why);
    EXPECT_EQ(stored[1].role, qm::proto::Role::system);
    EXPECT_EQ(stored[1].sender, "hub");
    EXPECT_EQ(stored[1].channel, "hub");
    if (installed) {
      // The next message launches again.
      EXPECT_TRUE(h.deliver(id, "retry"));
      // The count includes the failed attempt, so the failure did not stop later launches.
      EXPECT_EQ(launcher->launched().size(), 2u);
      EXPECT_NE(h.conversations->workers().find(id), nullptr);
    }
  }
}

TEST(ConversationRoads, StoppingOneExpiresItsApprovalsBeforeTheConversationIsUpdated) {
  RoadsHub h;
  const std::string id = h.create();
  const std::string other = h.create();
  // The worker is placed straight into the map, with no launch and no delivered message.
  auto worker = h.add_worker(id);
  auto mine = h.ask(id);
  auto theirs = h.ask(other);
  // Drains the events of the setup so that only what stop emits is counted.
  h.emitted();

  EXPECT_EQ(h.conversations->stop(kOwner, id).stopped, std::vector<std::string>{id});
  EXPECT_EQ(worker->calls(), std::vector<std::string>{"stop"});
  // A stopped worker leaves the map through its own ending, not here.
  EXPECT_EQ(h.conversations->workers().find(id), worker);
  EXPECT_EQ(h.hub->approvals().get(mine.info.id)->state, ApprovalState::expired);
  // Only approvals of the stopped conversation end. Another conversation's pending approval is
  // untouched.
  EXPECT_EQ(h.hub->approvals().get(theirs.info.id)->state, ApprovalState::pending);
  auto events = h.emitted();
  // Exactly two events in this order: the expiry comes before the conversation update, so a
  // listener sees the approval gone when the new state arrives.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "approval.expired");
  EXPECT_EQ(events[0].conversation, id);
  EXPECT_EQ(events[0].data, Value(Object{{"id", mine.info.id}}));
  EXPECT_EQ(events[1].kind, "conversation.updated");
  EXPECT_EQ(h.audited("stop").back().data, Value(Object{{"all", false}, {"stopped", Value::Array{Value(id)}}}));
}

TEST(ConversationRoads, StoppingAllStopsEveryWorkerAndExpiresEveryPendingApproval) {
  RoadsHub h;
  const std::string one = h.create();
  const std::string two = h.create();
  const std::string idle = h.create();
  auto w1 = h.add_worker(one);
  auto w2 = h.add_worker(two);
  auto of_idle = h.ask(idle);
  // An approval tied to no conversation, linked at the next line to desk question 9.
  auto of_none = h.ask(std::nullopt, "desk question");
  h.hub->desk_questions().record(9, of_none.info.id);
  h.emitted();

  // No id means all. Only conversations that had a worker are reported, so the idle one is absent.
  auto ids = h.conversations->stop(kOwner, std::nullopt).stopped;
  // Both lists are sorted because the order of the workers in the map is not fixed.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> both{one, two};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids, both);
  EXPECT_EQ(w1->calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(w2->calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(h.hub->approvals().get(of_idle.info.id)->state, ApprovalState::expired);
  EXPECT_EQ(h.hub->approvals().get(of_none.info.id)->state, ApprovalState::expired);
  // Nothing remains listed once every pending approval has expired.
  EXPECT_TRUE(h.hub->approvals().list().empty());
  // The desk question that approval mirrored is refused at the next desk tick.
  EXPECT_EQ(h.hub->desk_questions().take_refusals(), std::vector<uint64_t>{9});

  // Each kind string is the event kind, a space, then the conversation id, or "-" when there is
  // none.
  std::vector<std::string> kinds = h.kinds();
  ASSERT_EQ(kinds.size(), 4u);
  // rfind with position 0 only matches at the start, so this is a starts-with test.
  EXPECT_EQ(kinds[0].rfind("conversation.updated ", 0), 0u);
  EXPECT_EQ(kinds[1].rfind("conversation.updated ", 0), 0u);
  // The approvals end after the loop over the workers, in no particular order.
  std::vector<std::string> expired(kinds.begin() + 2, kinds.end());
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (std::vector<std::string>{"approval.expired -", "approval.expired " + idle}));
  EXPECT_EQ(h.audited("stop").back().conversation, std::nullopt);
  EXPECT_EQ(h.audited("stop").back().data.find("all")->as_bool(), true);
}

TEST(ConversationRoads, ClosingEndsEverythingTheConversationHadWithoutAnnouncingTheApprovals) {
  RoadsHub h;
  const std::string id = h.create();
  const std::string other = h.create();
  auto worker = h.add_worker(id);
  auto first = h.ask(id);
  auto second = h.ask(id, "git push");
  auto elsewhere = h.ask(other);
  h.conversations->turn_taint().mark(id);
  // Gives the conversation trusted mode with a deadline. The clock jump below passes that
  // deadline, to show that close removed it.
  h.conversations->apply_mode(kOwner, id, AgentMode::trusted, true, 5);
  h.emitted();
  // Counts mode.set audit entries now, so the later check can show that expiry added none.
  const auto modes_before = h.audited("mode.set").size();

  auto closed = h.conversations->close(kOwner, id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(worker->calls(), std::vector<std::string>{"close"});
  // Unlike stop, close removes the worker from the map itself.
  EXPECT_EQ(h.conversations->workers().find(id), nullptr);
  for (auto* a : {&first, &second}) {
    EXPECT_EQ(h.hub->approvals().get(a->info.id)->state, ApprovalState::expired);
    // Each asker waiting on an answer channel receives an Expired outcome even though no event
    // announces it.
    EXPECT_TRUE(std::holds_alternative<ApprovalOutcome::Expired>(a->answer.try_receive()->what));
  }
  EXPECT_EQ(h.hub->approvals().get(elsewhere.info.id)->state, ApprovalState::pending);
  EXPECT_FALSE(h.conversations->turn_taint().is_tainted(id));

  StoredConversation row = h.row(id);
  EXPECT_EQ(row.info.state, ConversationState::closed);
  // The info returned by close is exactly what was stored.
  EXPECT_EQ(qm::proto::serialize_conversation_info(*closed), qm::proto::serialize_conversation_info(row.info));
  // A single event. Neither closed approval produces approval.expired.
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"conversation.closed " + id});
  EXPECT_EQ(h.audited("conversation.close").back().data, Value(Object{}));

  // The deadline is gone but the stored word stays: past the old deadline the clock writes nothing.
  EXPECT_EQ(row.info.mode, AgentMode::trusted);
  h.f.mono_ns->fetch_add(std::chrono::nanoseconds(10min).count());
  h.conversations->expire_due();
  EXPECT_EQ(h.audited("mode.set").size(), modes_before);
  EXPECT_EQ(h.row(id).info.mode, AgentMode::trusted);
  // Nothing is emitted by the expiry pass either.
  EXPECT_EQ(h.kinds(), std::vector<std::string>{});

  // Closing again is no refusal and says so again.
  EXPECT_TRUE(h.conversations->close(kOwner, id));
  // A second close succeeds and emits conversation.closed again.
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"conversation.closed " + id});
  auto missing = h.conversations->close(kOwner, "c_none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(refusal(missing.error()), "not_found: no conversation c_none");
}

// Whatever ends the last pending approval, the conversation stops waiting: working while a turn
// runs, idle otherwise.
TEST(ConversationRoads, TheConversationLeavesWaitingWhicheverWayItsApprovalEnds) {
  // One way of ending an approval, applied to the second of two approvals so the first has already
  // ended by a deny.
  struct Path {
    std::string name;
    std::function<void(RoadsHub&, const ApprovalInfo&)> end;
  };
  const Path paths[] = {
      {"clock expiry",
       [](RoadsHub& h, const ApprovalInfo& a) {
         // Setting the clock to exactly the expiry time is enough for expire_due to end the
         // approval.
         h.f.now->store(a.expires);
         h.conversations->expire_due();
       }},
      {"the cut", [](RoadsHub& h, const ApprovalInfo&) { h.conversations->cut_remote_access(); }},
      {"a late answer",
       [](RoadsHub& h, const ApprovalInfo& a) {
         // The answer comes at the expiry time and its result is ignored: whatever the answer
         // returns, the approval must no longer keep the conversation waiting.
         h.f.now->store(a.expires);
         (void)answer_approval_as_desk(*h.conversations, a.id, a.hash, true);
       }},
      {"an allow",
       [](RoadsHub& h, const ApprovalInfo& a) {
         ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, true));
       }},
      {"a deny",
       [](RoadsHub& h, const ApprovalInfo& a) {
         ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, false));
       }},
  };
  for (const auto& path : paths) {
    for (bool turn : {true, false}) {
      SCOPED_TRACE(path.name + (turn ? ", a turn runs" : ", no turn"));
      RoadsHub h;
      const std::string id = h.create();
      // Delivering a message starts a turn, so once no approval is pending the conversation should
      // return to working rather than idle.
      if (turn) {
        ASSERT_TRUE(h.deliver(id, "build it"));
      }
      ApprovalInfo first = h.ask_announced(id);
      ApprovalInfo second = h.ask_announced(id);
      ASSERT_EQ(h.row(id).info.state, ConversationState::waiting);
      // One of two ending leaves it waiting.
      ASSERT_TRUE(answer_approval_as_desk(*h.conversations, first.id, first.hash, false));
      EXPECT_EQ(h.row(id).info.state, ConversationState::waiting);
      // Drains the events so that only those caused by the path under test are read.
      h.emitted();

      path.end(h, second);
      EXPECT_EQ(h.row(id).info.state, turn ? ConversationState::working : ConversationState::idle);
      bool announced = false;
      // Each matching update overwrites the flag, so the last conversation.updated event is the
      // one that decides.
      for (const auto& e : h.emitted())
        if (e.kind == "conversation.updated")
          announced = e.data.find("state")->as_string() == (turn ? "working" : "idle");
      EXPECT_TRUE(announced);
    }
  }
}

}  // namespace
}  // namespace qm::hub
