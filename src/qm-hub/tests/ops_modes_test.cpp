// mode.set, and the continuation that turns trusted mode on once the owner allows a chat account's request.

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-hub/ops/approval_answers.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::AgentMode;
using qm::proto::Object;
using qm::proto::Value;
using testing::chat_caller;
using testing::ConversationHub;
using testing::device_caller;
using testing::kDesk;
using testing::kOwner;

// A chat account with approve scope. As a chat account rather than a paired device, its request
// for trusted mode becomes an approval for the owner instead of taking effect.
const Caller kChatApprover = chat_caller({"read", "chat", "approve"});

// mode.set's handler asked for trusted mode, its result as the wire carries it.
OpResult ask_trusted(Conversations& conversations, const Caller& caller, const std::string& id, uint32_t minutes = 10) {
  // Calls set_mode directly rather than through the dispatcher, so callers such as kDesk can be
  // used. Errors pass on unchanged, and results are serialized as the wire would carry them.
  auto r = conversations.set_mode(caller, id, "trusted", minutes);
  if (!r) return qm::base::unexpected(r.error());
  return qm::proto::to_json_value(*r);
}

TEST(ModeSet, MinutesAreReadLeniently) {
  // Minutes are clamped to 1..120: 0 gives 1 and 500 gives 120. Anything that is not a
  // non-negative integer falls back to 10: -5, 2.5, the string "10" and an absent key.
  const std::pair<Value, uint32_t> cases[] = {{Value(0), 1},      {Value(500), 120}, {Value(-5), 10},
                                              {Value(2.5), 10},   {Value("10"), 10}, {Value(), 10},
                                              {Value(120), 120},  {Value(7), 7}};
  for (const auto& [given, minutes] : cases) {
    SCOPED_TRACE(qm::proto::to_json(given));
    ConversationHub h;
    const std::string id = h.create();
    Object args{{"conversation", id}, {"mode", "trusted"}};
    // For the null case the key is left out, so absence is what gets tested.
    if (!given.is_null()) args.insert_or_assign("minutes", given);
    EXPECT_EQ(h.ok(kOwner, "mode.set", Value(args)), Value(Object{{"mode", "trusted"}, {"minutes", minutes}}));
    EXPECT_EQ(h.audited("mode.set").back().data, Value(Object{{"mode", "trusted"}, {"minutes", minutes}}));
    // One nanosecond before the granted span ends trusted mode still holds; at the end it falls
    // back to ask. For 7 minutes that is 420 s − 1 ns and then 420 s.
    h.f.mono_ns->fetch_add(std::chrono::nanoseconds(std::chrono::minutes(minutes) - 1ns).count());
    EXPECT_EQ(h.conversations->effective_mode(id), AgentMode::trusted);
    h.f.mono_ns->fetch_add(1);
    EXPECT_EQ(h.conversations->effective_mode(id), AgentMode::ask);
  }
}

TEST(ModeSet, RefusalsChangeNothing) {
  ConversationHub h;
  const std::string id = h.create();
  h.emitted();
  // approver has approve but not approve-destructive, so it cannot turn trusted mode on.
  const Caller approver = device_caller("dev_a", {"chat", "approve"});
  const Caller chat_only = chat_caller({"read", "chat"});
  // no_chat has approve-destructive but lacks chat, so even a plain ask change is refused.
  const Caller no_chat = device_caller("dev_r", {"read", "approve-destructive"});
  struct Case {
    const Caller* caller;
    Value args;
    std::string refusal;
  };
  const Case cases[] = {
      {&kOwner, Object{{"mode", "ask"}}, "bad_request: conversation is required"},
      {&kOwner, Object{{"conversation", 3}, {"mode", "ask"}}, "bad_request: conversation is required"},
      {&kOwner, Object{{"conversation", "c_none"}}, "not_found: no conversation c_none"},
      {&kOwner, Object{{"conversation", id}}, "bad_request: mode is required"},
      {&kOwner, Object{{"conversation", id}, {"mode", "auto"}}, "bad_request: mode is watch, ask or trusted"},
      {&kOwner, Object{{"conversation", id}, {"mode", ""}}, "bad_request: mode is watch, ask or trusted"},
      {&approver, Object{{"conversation", id}, {"mode", "trusted"}},
       "forbidden: trusted mode needs a paired device that may approve destructive actions"},
      {&chat_only, Object{{"conversation", id}, {"mode", "trusted"}},
       "forbidden: trusted mode needs a paired device that may approve destructive actions"},
      {&no_chat, Object{{"conversation", id}, {"mode", "ask"}},
       "forbidden: this connection has no chat scope"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.refused(*c.caller, "mode.set", c.args), c.refusal) << qm::proto::to_json(c.args);
  // None of the refusals emitted an event, wrote an audit entry or opened an approval, and the
  // mode stays at its default of ask.
  EXPECT_TRUE(h.emitted().empty());
  EXPECT_TRUE(h.audited("mode.set").empty());
  EXPECT_TRUE(h.hub->approvals().list().empty());
  EXPECT_EQ(h.row(id).info.mode, AgentMode::ask);
}

TEST(ModeSet, WatchAskAndTrustedFromTheDeskOnAnyConversation) {
  ConversationHub h;
  const std::string id = h.create();
  // The conversation is closed first, to show that mode changes still apply to a closed
  // conversation.
  h.ok(kOwner, "conversation.close", Object{{"id", id}});
  h.emitted();

  // The mode is read after trimming spaces and ignoring case. The result holds only the mode,
  // while the audit entry records minutes as null.
  EXPECT_EQ(h.ok(kOwner, "mode.set", Object{{"conversation", id}, {"mode", " WATCH "}}), Value(Object{{"mode", "watch"}}));
  EXPECT_EQ(h.row(id).info.mode, AgentMode::watch);
  EXPECT_EQ(h.audited("mode.set").back().data, Value(Object{{"mode", "watch"}, {"minutes", Value()}}));
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"conversation.updated " + id});

  // The desk holds every scope; the minutes a watch or ask change is given are not its business.
  EXPECT_EQ(ask_trusted(*h.conversations, kDesk, id, 3),
            OpResult(Value(Object{{"mode", "trusted"}, {"minutes", 3}})));
  // The desk holds every scope, so its trusted request applies at once, with no approval.
  EXPECT_EQ(h.conversations->effective_mode(id), AgentMode::trusted);
  // Minutes given with ask are ignored in the result, and switching to ask ends trusted mode at
  // once.
  EXPECT_EQ(h.ok(kOwner, "mode.set", Object{{"conversation", id}, {"mode", "ask"}, {"minutes", 3}}),
            Value(Object{{"mode", "ask"}}));
  EXPECT_EQ(h.conversations->effective_mode(id), AgentMode::ask);
}

TEST(ModeSet, AChatAccountsRequestIsPutToTheOwnerAndAllowedTurnsTrustedOn) {
  ConversationHub h;
  const std::string id = h.create(Object{{"title", "Fix the build"}});
  h.emitted();

  // Minutes of 0 is clamped to 1, which shows in the summary and the hashed action below. value_or
  // turns a refusal into null, so a refusal fails the comparison rather than throwing.
  Value answer = ask_trusted(*h.conversations, kChatApprover, id, 0).value_or(Value());
  EXPECT_EQ(answer, Value(Object{{"mode", "ask"},
                                 {"pending", true},
                                 {"message", "Trusted mode goes on once you approve it."}}));
  // Until the answer, the mode stays ask and no mode.set entry is audited.
  EXPECT_EQ(h.row(id).info.mode, AgentMode::ask);
  EXPECT_TRUE(h.audited("mode.set").empty());

  auto pending = h.hub->approvals().list();
  ASSERT_EQ(pending.size(), 1u);
  const qm::proto::ApprovalInfo& a = pending[0];
  // The summary quotes the conversation's title and the clamped minutes.
  EXPECT_EQ(a.summary, "let \"Fix the build\" act without asking for 1 minutes");
  EXPECT_EQ(a.evidence,
            "Trusted mode: ordinary commands and changes run without a question. Deletes, sudo, deploys, payments, "
            "messages and anything that leaves the machine still ask.");
  // The requester is the chat account as channel:id, the form the audit actor takes after the
  // allow.
  EXPECT_EQ(a.requester, "telegram:42");
  EXPECT_EQ(a.conversation, id);
  EXPECT_EQ(a.tier, 3);
  EXPECT_EQ(a.source, qm::proto::ApprovalSource::mode);
  EXPECT_FALSE(a.tainted);
  // The hash covers the action with its keys in this order.
  EXPECT_EQ(a.hash, approval_hash(id, qm::proto::ApprovalSource::mode, 3,
                                  Value(Object{{"set-mode", "trusted"}, {"minutes", 1}, {"conversation", id}})));
  // Opening the approval emits the conversation update for the waiting state first, then
  // approval.asked.
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"conversation.updated " + id, "approval.asked " + id}));
  EXPECT_EQ(h.row(id).info.state, qm::proto::ConversationState::waiting);

  // The desk answers with the approval's id and hash; true allows it.
  ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, true));
  EXPECT_EQ(h.row(id).info.mode, AgentMode::trusted);
  EXPECT_EQ(h.conversations->effective_mode(id), AgentMode::trusted);
  auto entries = h.audited("mode.set");
  ASSERT_EQ(entries.size(), 1u);
  // The mode change is audited under the chat account that asked and its channel, not under the
  // desk that answered.
  EXPECT_EQ(entries[0].actor, "telegram:42");
  EXPECT_EQ(entries[0].channel, "telegram");
  EXPECT_EQ(entries[0].data, Value(Object{{"mode", "trusted"}, {"minutes", 1}}));
  // Counted from the answer: one minute.
  h.f.mono_ns->fetch_add(std::chrono::nanoseconds(1min).count());
  // The mono clock had not moved between request and answer; advancing it by exactly one minute
  // ends trusted mode.
  EXPECT_EQ(h.conversations->effective_mode(id), AgentMode::ask);
}

TEST(ModeSet, ADeniedOrExpiredRequestChangesNothing) {
  // The same checks run once for a denied answer and once for an approval that expired unanswered.
  for (bool deny : {true, false}) {
    SCOPED_TRACE(deny ? "denied" : "expired");
    ConversationHub h;
    const std::string id = h.create();
    // Default minutes of 10; only a pending approval is expected, not a mode change.
    ASSERT_TRUE(ask_trusted(*h.conversations, kChatApprover, id));
    auto a = h.hub->approvals().list().at(0);
    if (deny)
      ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, false));
    else
      h.hub->approvals().expire_all();
    EXPECT_EQ(h.row(id).info.mode, AgentMode::ask);
    EXPECT_TRUE(h.audited("mode.set").empty());
  }
}

TEST(ModeSet, NothingWaitsForTheAnswerAndNothingHoldsTheHub) {
  ConversationHub h;
  const std::string id = h.create();
  // Thread count and shared_ptr use count are taken before the request, so that anything the
  // request starts or keeps can be detected.
  const std::size_t threads = qm::testing::thread_count();
  const long holders = h.f.conversations.use_count();
  ASSERT_TRUE(ask_trusted(*h.conversations, kChatApprover, id, 30));
  // Asking started no thread to wait for the answer.
  EXPECT_EQ(qm::testing::thread_count(), threads);
  // The approval's continuation holds the conversations weakly.
  EXPECT_EQ(h.f.conversations.use_count(), holders);
  // The allow applies the mode before its answer returns.
  auto a = h.hub->approvals().list().at(0);
  // The answer applies the mode before it returns, so no waiting or polling is needed before the
  // check.
  ASSERT_TRUE(answer_approval_as_desk(*h.conversations, a.id, a.hash, true));
  EXPECT_EQ(h.row(id).info.mode, AgentMode::trusted);
  EXPECT_EQ(h.audited("mode.set").back().actor, "telegram:42");
}

}  // namespace
}  // namespace qm::hub
