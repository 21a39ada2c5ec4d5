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

  void post(const std::string& tool, const Value& input, const std::string& summary) {
    conversations->tool_use(id, tool_call_key(tool, input), tool, summary);
  }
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
      EXPECT_EQ(h.shown(), (posted_first ? std::vector<std::string>{"message.out -", "message.updated pending"}
                                         : std::vector<std::string>{"message.out pending"}));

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

TEST(ToolCallLinks, ADecisionWhileTheMessageIsStoredGoesToThePoster) {
  ToolCallLinks links;
  EXPECT_EQ(links.posting("c", "k", "m1"), std::nullopt);
  const uint64_t t = links.requested("c", "k");
  // Not stored yet: the poster hears of it, the request's thread does not write.
  EXPECT_EQ(links.decided("c", t, ApprovalState::pending), std::nullopt);
  EXPECT_EQ(links.decided("c", t, ApprovalState::denied), std::nullopt);
  EXPECT_EQ(links.stored("c", "m1"), std::optional<ToolCallOutcome>(ApprovalState::denied));
  EXPECT_EQ(links.stored("c", "m1"), std::nullopt);
  // Settled and written: the call is done with.
  EXPECT_EQ(links.decided("c", t, ApprovalState::allowed), std::nullopt);
}

TEST(ToolCallLinks, IdenticalCallsAreMatchedOldestFirstAndCallsThatNeverAskDoNotCatchRequests) {
  ToolCallLinks links;
  // A read the model made that never asked.
  (void)links.posting("c", "Read", "m0");
  EXPECT_EQ(links.stored("c", "m0"), std::nullopt);
  // Two identical commands in one answer.
  (void)links.posting("c", "Bash", "m1");
  (void)links.posting("c", "Bash", "m2");
  EXPECT_EQ(links.stored("c", "m1"), std::nullopt);
  EXPECT_EQ(links.stored("c", "m2"), std::nullopt);
  const uint64_t first = links.requested("c", "Bash");
  EXPECT_EQ(links.decided("c", first, ApprovalState::pending), "m1");
  EXPECT_EQ(links.decided("c", first, ApprovalState::denied), "m1");
  const uint64_t second = links.requested("c", "Bash");
  EXPECT_EQ(links.decided("c", second, ApprovalState::pending), "m2");
  // An unchanged outcome writes nothing.
  EXPECT_EQ(links.decided("c", second, ApprovalState::pending), std::nullopt);
  // Another conversation's calls are its own.
  const uint64_t other = links.requested("d", "Bash");
  (void)links.decided("d", other, ApprovalState::denied);
  EXPECT_EQ(links.posting("d", "Bash", "n1"), std::optional<ApprovalState>(ApprovalState::denied));
  EXPECT_EQ(links.posting("c", "Bash", "m3"), std::nullopt);
}

TEST(ToolCallLinks, ManyCallsThatNeverAskAreForgottenOldestFirst) {
  ToolCallLinks links;
  for (std::size_t i = 0; i <= ToolCallLinks::kMostCalls; ++i) {
    (void)links.posting("c", "Read", "m" + std::to_string(i));
    (void)links.stored("c", "m" + std::to_string(i));
  }
  // The oldest went; a request for the same key now takes the oldest one left.
  const uint64_t t = links.requested("c", "Read");
  EXPECT_EQ(links.decided("c", t, ApprovalState::pending), "m1");
  links.forget("c");
  EXPECT_EQ(links.decided("c", t, ApprovalState::denied), std::nullopt);
}

}  // namespace
}  // namespace qm::hub
