// A worker's tool call and the permission request for it: the call's message shows how the request
// stands (waiting, approved, denied, ran out), whichever of the two reaches the hub first, and keeps
// it in the store for a page that loads the conversation later.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-hub/conversations/tool_call_links.hpp"
#include "qm-hub/ops/approval_answers.hpp"
#include "qm-hub/ops/approval_requests.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::MessageInfo;
using qm::proto::Object;
using qm::proto::Value;
using testing::ConversationHub;
using testing::kOwner;

const Value kWrite = Object{{"file_path", "/tmp/x"}, {"content", "x"}};

struct OutcomeHub : ConversationHub {
  std::string id = create();

  // The worker reports a call; its message follows once it is known whether the call asks.
  void post(const std::string& tool, const Value& input, const std::string& summary) {
    conversations->tool_use(id, "toolu_" + std::to_string(++calls), tool_call_key(tool, input), tool, summary);
  }
  int calls = 0;
  std::vector<MessageInfo> messages() { return hub->store().recent_messages(id, 50); }
  // The request's approval once it is announced (the conversation then waits).
  std::optional<ApprovalInfo> waiting() {
    for (int i = 0; i < 6000; ++i) {
      if (row(id).info.state == qm::proto::ConversationState::waiting) {
        for (const auto& a : hub->approvals().list())
          if (a.conversation == id) return a;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // The outcome each "message.out" and "message.updated" event carried, in order.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& e : emitted()) {
      if (e.kind != "message.out" && e.kind != "message.updated") continue;
      const Value* o = e.data.find("outcome");
      out.push_back(e.kind + " " + (o ? o->as_string() : "-"));
    }
    return out;
  }
};

struct End {
  std::string name;
  std::function<void(OutcomeHub&, const ApprovalInfo&)> end;
  ApprovalState state;
};

const End kEnds[] = {
    {"approved", [](OutcomeHub& h, const ApprovalInfo& a) { ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, true)); },
     ApprovalState::allowed},
    {"denied", [](OutcomeHub& h, const ApprovalInfo& a) { ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, false)); },
     ApprovalState::denied},
    {"ran out",
     [](OutcomeHub& h, const ApprovalInfo& a) {
       h.f.now->store(a.expires);
       h.conversations->expire_due();
     },
     ApprovalState::expired},
};

TEST(ToolCallOutcome, TheCallsMessageWaitsWithItsApprovalAndKeepsHowItEnded) {
  for (const auto& how : kEnds) {
    for (bool posted_first : {true, false}) {
      SCOPED_TRACE(how.name + (posted_first ? ", the call posted first" : ", the request first"));
      OutcomeHub h;
      if (posted_first) h.post("Write", kWrite, "Write /tmp/x");
      std::promise<ApprovalOutcome> done;
      auto outcome = done.get_future();
      std::thread asker([&] { done.set_value(handle_approval_request(*h.conversations, h.id, "Write", kWrite)); });
      auto a = h.waiting();
      ASSERT_TRUE(a);
      if (!posted_first) h.post("Write", kWrite, "Write /tmp/x");

      auto before = h.messages();
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(before[0].text, "Write /tmp/x") << "the summary text stays as it is";
      EXPECT_EQ(before[0].outcome, ApprovalState::pending);
      // Never shown undecided, whichever came first.
      EXPECT_EQ(h.shown(), std::vector<std::string>{"message.out pending"});

      how.end(h, *a);
      ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
      asker.join();
      auto after = h.messages();
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].id, before[0].id);
      EXPECT_EQ(after[0].outcome, how.state);
      EXPECT_EQ(h.shown(), std::vector<std::string>{"message.updated " + std::string(qm::base::word_of(how.state))});
    }
  }
}

// Requests the mode decides at once: allowed ones leave the call as it was posted, refused ones
// mark it denied, with or without the message posted yet.
TEST(ToolCallOutcome, CallsTheModeDecidesAtOnce) {
  for (bool posted_first : {true, false}) {
    SCOPED_TRACE(posted_first ? "posted first" : "requested first");
    OutcomeHub h;
    const Value ls = Object{{"command", "ls"}};
    if (posted_first) h.post("Bash", ls, "ran: ls");
    EXPECT_TRUE(std::holds_alternative<ApprovalOutcome::Allowed>(handle_approval_request(*h.conversations, h.id, "Bash", ls).what));
    if (!posted_first) h.post("Bash", ls, "ran: ls");

    ASSERT_TRUE(h.call(kOwner, "mode.set", Object{{"conversation", h.id}, {"mode", "watch"}}).ok);
    if (posted_first) h.post("Write", kWrite, "Write /tmp/x");
    EXPECT_TRUE(std::holds_alternative<ApprovalOutcome::Denied>(handle_approval_request(*h.conversations, h.id, "Write", kWrite).what));
    if (!posted_first) h.post("Write", kWrite, "Write /tmp/x");

    auto m = h.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].outcome, std::nullopt);
    EXPECT_EQ(m[1].outcome, ApprovalState::denied);
  }
}

// Closed conversations and a full approval table refuse before rating: still denied on the message.
TEST(ToolCallOutcome, ARequestRefusedBeforeItIsRatedShowsDenied) {
  OutcomeHub h;
  h.post("Write", kWrite, "Write /tmp/x");
  refuse_tool_call(*h.conversations, h.id, "Write", kWrite);
  h.post("Write", kWrite, "Write /tmp/x");
  ASSERT_TRUE(h.call(kOwner, "conversation.close", Object{{"id", h.id}}).ok);
  EXPECT_TRUE(std::holds_alternative<ApprovalOutcome::Denied>(handle_approval_request(*h.conversations, h.id, "Write", kWrite).what));
  auto m = h.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].outcome, ApprovalState::denied);
  EXPECT_EQ(m[1].outcome, ApprovalState::denied);
}

// A call the worker reports is held until it is known whether it asks: a call that asks shows its
// approval from the start, one that went ahead shows as done, and none jumps the queue.
TEST(ToolCallOutcome, NoCallReadsAsDoneBeforeItIsKnownWhetherItAsks) {
  OutcomeHub h;
  const Value ls = Object{{"command", "ls"}};
  h.post("Read", Object{{"file_path", "/etc/hosts"}}, "read /etc/hosts");
  h.post("Write", kWrite, "Write /tmp/x");
  h.post("Bash", ls, "ran: ls");
  EXPECT_TRUE(h.messages().empty());

  // The write asks; its message waits behind the read, whose result has not come yet.
  std::promise<ApprovalOutcome> done;
  auto outcome = done.get_future();
  std::thread asker([&] { done.set_value(handle_approval_request(*h.conversations, h.id, "Write", kWrite)); });
  auto a = h.waiting();
  ASSERT_TRUE(a);
  EXPECT_TRUE(h.messages().empty());
  h.conversations->tool_result(h.id, "toolu_1");
  auto m = h.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "read /etc/hosts");
  EXPECT_EQ(m[0].outcome, std::nullopt);
  EXPECT_EQ(m[1].text, "Write /tmp/x");
  EXPECT_EQ(m[1].outcome, ApprovalState::pending);

  ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a->id, a->hash, false));
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  asker.join();
  // The denied call's result (the refusal) changes nothing; the last call is still held until the
  // turn ends.
  h.conversations->tool_result(h.id, "toolu_2");
  EXPECT_EQ(h.messages().size(), 2u);
  h.conversations->turn_ended(h.id);
  m = h.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].outcome, ApprovalState::denied);
  EXPECT_EQ(m[2].text, "ran: ls");
  EXPECT_EQ(m[2].outcome, std::nullopt);
  EXPECT_EQ(h.shown(), (std::vector<std::string>{"message.out -", "message.out pending", "message.updated denied",
                                                 "message.out -"}));
}

// A worker that ends with calls held posts them as they stand: nothing it reported is lost.
TEST(ToolCallOutcome, AWorkerThatEndsPostsItsHeldCalls) {
  OutcomeHub h;
  h.post("Write", kWrite, "Write /tmp/x");
  h.conversations->ended(h.id, nullptr, "exited (Some(0))");
  auto m = h.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "Write /tmp/x");
}

ToolCallLinks::Held held(const std::string& call, const std::string& key) { return {call, key, "Tool", "summary"}; }

// Takes what is due and posts it as message "m<call>", then reports it stored: the outcome it
// was posted with, and what the poster had to write after.
std::vector<std::string> post_due(ToolCallLinks& links, const std::string& conversation) {
  std::vector<std::string> out;
  for (const auto& call : links.take_due(conversation)) {
    const std::string id = "m" + call.call;
    auto first = links.posting(conversation, call, id);
    std::string line = id + " " + (first ? std::string(qm::base::word_of(*first)) : "-");
    while (auto later = links.stored(conversation, id)) line += " then " + (*later ? std::string(qm::base::word_of(**later)) : "-");
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(ToolCallLinks, ADecisionWhileTheMessageIsStoredGoesToThePoster) {
  ToolCallLinks links;
  links.hold("c", held("1", "k"));
  const uint64_t t = links.requested("c", "k");
  EXPECT_TRUE(links.take_due("c").empty()) << "undecided: still held";
  EXPECT_EQ(links.decided("c", t, ApprovalState::pending), std::nullopt);
  auto due = links.take_due("c");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(links.posting("c", due[0], "m1"), std::optional<ApprovalState>(ApprovalState::pending));
  // Not stored yet: the poster hears of it, the request's thread does not write.
  EXPECT_EQ(links.decided("c", t, ApprovalState::denied), std::nullopt);
  EXPECT_EQ(links.stored("c", "m1"), std::optional<ToolCallOutcome>(ApprovalState::denied));
  EXPECT_EQ(links.stored("c", "m1"), std::nullopt);
  // Settled and written: the call is done with.
  EXPECT_EQ(links.decided("c", t, ApprovalState::allowed), std::nullopt);
}

TEST(ToolCallLinks, IdenticalCallsAreMatchedOldestFirstAndCallsThatWentAheadCatchNoRequest) {
  ToolCallLinks links;
  // A read the model made that went ahead without asking, then an identical one.
  links.hold("c", held("r0", "Read"));
  links.result_came("c", "r0");
  EXPECT_EQ(post_due(links, "c"), Lines{"mr0 -"});
  // Two identical commands in one answer.
  links.hold("c", held("b1", "Bash"));
  links.hold("c", held("b2", "Bash"));
  const uint64_t first = links.requested("c", "Bash");
  EXPECT_EQ(links.decided("c", first, ApprovalState::pending), std::nullopt);
  EXPECT_EQ(post_due(links, "c"), Lines{"mb1 pending"});
  EXPECT_EQ(links.decided("c", first, ApprovalState::denied), "mb1");
  const uint64_t second = links.requested("c", "Bash");
  (void)links.decided("c", second, ApprovalState::pending);
  EXPECT_EQ(post_due(links, "c"), Lines{"mb2 pending"});
  // An unchanged outcome writes nothing.
  EXPECT_EQ(links.decided("c", second, ApprovalState::pending), std::nullopt);
  // A request that came before the report is the report's; another conversation's calls are its own.
  const uint64_t other = links.requested("d", "Bash");
  (void)links.decided("d", other, ApprovalState::denied);
  links.hold("d", held("n1", "Bash"));
  EXPECT_EQ(post_due(links, "d"), Lines{"mn1 denied"});
  // A read whose request never comes: posted when the turn ends, as it stands.
  links.hold("c", held("r1", "Read"));
  EXPECT_TRUE(post_due(links, "c").empty());
  links.release_all("c");
  EXPECT_EQ(post_due(links, "c"), Lines{"mr1 -"});
}

TEST(ToolCallLinks, CallsArePostedInTheOrderTheyWereMade) {
  ToolCallLinks links;
  links.hold("c", held("a", "Read"));
  links.hold("c", held("b", "Write"));
  links.hold("c", held("x", "Bash"));
  (void)links.decided("c", links.requested("c", "Write"), ApprovalState::pending);
  EXPECT_TRUE(post_due(links, "c").empty()) << "the read is still running";
  links.result_came("c", "x");
  EXPECT_TRUE(post_due(links, "c").empty());
  links.result_came("c", "a");
  EXPECT_EQ(post_due(links, "c"), (Lines{"ma -", "mb pending", "mx -"}));
  // A result for a call not held (already posted, or unknown) is nothing.
  links.result_came("c", "b");
  links.result_came("c", "nobody");
  EXPECT_TRUE(post_due(links, "c").empty());
}

TEST(ToolCallLinks, MoreHeldCallsThanTheBoundPostTheOldestAndManyCallsAreForgottenOldestFirst) {
  ToolCallLinks links;
  for (std::size_t i = 0; i <= ToolCallLinks::kMostCalls; ++i) links.hold("c", held(std::to_string(i), "Read"));
  EXPECT_EQ(post_due(links, "c"), Lines{"m0 -"});
  links.release_all("c");
  EXPECT_EQ(post_due(links, "c").size(), ToolCallLinks::kMostCalls);
  // m0 … m64 were posted without a request; the oldest went, so a request now takes m1.
  const uint64_t t = links.requested("c", "Read");
  EXPECT_EQ(links.decided("c", t, ApprovalState::pending), "m1");
  links.hold("c", held("late", "Read"));
  links.forget("c");
  EXPECT_EQ(links.decided("c", t, ApprovalState::denied), std::nullopt);
  EXPECT_TRUE(links.take_due("c").empty());
}

}  // namespace
}  // namespace qm::hub
