// The desk tick against a fake terminal application: which questions are answered at once,
// which become approvals, and how those end.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirror_fixture.hpp"
#include "qm-hub/daemon/desk_mirror.hpp"
#include "qm-hub/ops/approval_answers.hpp"

namespace qm::hub::testing {
namespace {

using qm::proto::AgentMode;
using qm::proto::ApprovalInfo;
using qm::proto::ApprovalSource;
using qm::proto::ApprovalState;
using qm::proto::ConversationState;
using qm::testing::FakeApp;
using qm::testing::FakeReply;
using ::testing::ElementsAre;

constexpr const char* kRisk = "sends data off this machine";

std::vector<HubEvent> drain(Receiver<HubEvent>& events) {
  std::vector<HubEvent> out;
  while (auto e = events.try_receive()) out.push_back(std::move(*e));
  return out;
}

std::optional<ApprovalInfo> approval_of(Hub& hub, const std::string& requester, const std::string& summary) {
  for (auto& a : hub.approvals().list())
    if (a.requester == requester && a.summary == summary) return a;
  return std::nullopt;
}

// Runs `step` while a fresh fake application answers: the given replies first, then {"ok":true}
// to everything after; then checks what it was asked, in order. The fake records a request only
// after its reply went out, so the check waits for as many connections as expected.
template <class Step>
void with_app(const std::string& path, std::vector<FakeReply> script, Step step,
              const std::vector<std::string>& expected) {
  FakeApp app(path);
  for (auto& r : script) app.reply(std::move(r));
  app.reply(FakeReply::line(kOk));
  step();
  EXPECT_TRUE(expected.empty() || app.wait_for_connections(expected.size()));
  EXPECT_EQ(asked(app), expected);
}

void tick(Conversations& conversations, const std::string& path, const std::vector<Question>& pending,
          const std::vector<std::string>& expected, std::vector<FakeReply> before = {}) {
  before.push_back(FakeReply::line(status_reply(pending)));
  with_app(path, std::move(before), [&] { desk_tick(conversations); }, expected);
}

TEST(DeskMirror, DecidesEachNewQuestionByItsConversation) {
  MirrorFixture f;
  auto hub = f.make();
  const std::vector<Question> questions = {
      {1, "hub:nope"},                                 // unknown conversation: refused, not audited
      {2, "hub"},                                      // not a hub session: ignored
      {3, "xhub:c_ask"},                               // "hub:" only further in: ignored
      {4, "hub:c_watch"},                              // watch mode: refused and audited
      {5, "hub:c_ask", "qm_send", "type ls", ""},      // ask: asked at tier 2, typed into a pane
      {6, "hub:c_ask", "click", "press Send", kRisk},  // a risk reason: tier 3, desktop
      {7, "hub:c_closed"},                             // closed conversation: refused, not audited
  };
  MirrorFixture::add_conversation(*hub, "c_watch", AgentMode::watch);
  MirrorFixture::add_conversation(*hub, "c_ask", AgentMode::ask);
  MirrorFixture::add_conversation(*hub, "c_closed", AgentMode::ask, ConversationState::closed);
  auto events = hub->events().subscribe();

  tick(*f.conversations, f.app_path, questions, {"status", "answer 1 no", "answer 4 no", "answer 7 no"});

  auto pane = approval_of(*hub, "hub:c_ask", "type ls");
  auto desktop = approval_of(*hub, "hub:c_ask", "press Send");
  ASSERT_TRUE(pane && desktop);
  EXPECT_EQ(hub->approvals().list().size(), 2u);
  EXPECT_EQ(pane->tier, 2);
  EXPECT_EQ(pane->source, ApprovalSource::pane);
  EXPECT_EQ(pane->evidence, std::optional<std::string>("type ls\n\n"));
  EXPECT_EQ(desktop->tier, 3);
  EXPECT_EQ(desktop->source, ApprovalSource::desktop);
  EXPECT_EQ(desktop->conversation, std::optional<std::string>("c_ask"));
  EXPECT_EQ(desktop->hash, approval_hash(std::string("c_ask"), ApprovalSource::desktop, 3,
                                         qm::proto::Value(qm::proto::Object{{"tool", "click"},
                                                                            {"summary", "press Send"},
                                                                            {"why", kRisk},
                                                                            {"shell-question", 6}})));
  EXPECT_EQ(hub->store().get_conversation("c_ask")->info.state, ConversationState::waiting);

  auto audit = f.audited();
  std::vector<std::string> kinds;
  for (const auto& e : audit) kinds.push_back(e.kind);
  ASSERT_THAT(kinds, ElementsAre("action.refused", "approval.asked", "approval.asked"));
  EXPECT_EQ(audit[0].conversation, std::optional<std::string>("c_watch"));
  EXPECT_EQ(qm::proto::to_json(audit[0].data),
            R"({"tool":"click","summary":"press OK","why":"watch mode: this conversation may only look. Send /mode ask to let it act"})");
  EXPECT_EQ(audit[1].actor, "hub:c_ask");

  std::vector<std::string> event_kinds;
  for (const auto& e : drain(events)) event_kinds.push_back(e.kind);
  EXPECT_THAT(event_kinds,
              ElementsAre("conversation.updated", "approval.asked", "conversation.updated", "approval.asked"));

  // Still pending at the desk: nothing is opened twice; the refusals are decided (and audited) again.
  tick(*f.conversations, f.app_path, questions, {"status", "answer 1 no", "answer 4 no", "answer 7 no"});
  EXPECT_EQ(hub->approvals().list().size(), 2u);
  EXPECT_EQ(f.audited_kinds().size(), 4u);
}

// Trusted mode lets ordinary typing into a pane run; clicks on the desktop and risky typing are
// still asked, and a trusted mode past its deadline counts as ask.
TEST(DeskMirror, TrustedModeAllowsOnlyPlainPaneTyping) {
  MirrorFixture f;
  auto hub = f.make();
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
  f.conversations->apply_mode(Caller{Caller::Desk{}}, "c1", AgentMode::trusted, true, 5);
  ASSERT_EQ(f.conversations->effective_mode("c1"), AgentMode::trusted);
  const std::vector<Question> questions = {
      {41, "hub:c1", "qm_send", "type make", ""},      // pane, tier 2: allowed
      {42, "hub:c1", "tab-send", "type ls", ""},       // pane, tier 2: allowed
      {43, "hub:c1", "click", "press OK", ""},         // desktop, tier 2: asked
      {44, "hub:c1", "qm_send", "type curl", kRisk},   // pane, tier 3: asked
  };
  tick(*f.conversations, f.app_path, questions, {"status", "answer 41 yes", "answer 42 yes"});
  ASSERT_EQ(hub->approvals().list().size(), 2u);
  EXPECT_TRUE(approval_of(*hub, "hub:c1", "press OK"));
  EXPECT_EQ(approval_of(*hub, "hub:c1", "type curl")->tier, 3);
  std::vector<AuditEntry> allowed;
  for (auto& e : f.audited())
    if (e.kind == "action") allowed.push_back(e);
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0].actor, "claude");
  EXPECT_EQ(allowed[0].channel, "worker");
  EXPECT_EQ(qm::proto::to_json(allowed[0].data),
            R"({"tool":"qm_send","summary":"type make","policy":"allowed by the conversation's mode"})");

  // Back in ask mode the same typing is put to the owner.
  f.conversations->apply_mode(Caller{Caller::Desk{}}, "c1", AgentMode::ask, false, 0);
  tick(*f.conversations, f.app_path, {questions[2], questions[3], {45, "hub:c1", "qm_send", "type make", ""}}, {"status"});
  EXPECT_EQ(hub->approvals().list().size(), 3u);
}

TEST(DeskMirror, AQuestionGoneAtTheDeskIsDeniedByTheDesk) {
  MirrorFixture f;
  auto hub = f.make();
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
  tick(*f.conversations, f.app_path, {{9, "hub:c1"}}, {"status"});
  auto opened = approval_of(*hub, "hub:c1", "press OK");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(hub->desk_questions().any());

  auto events = hub->events().subscribe();
  tick(*f.conversations, f.app_path, {}, {"status"});
  auto after = hub->approvals().get(opened->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, ApprovalState::denied);
  EXPECT_EQ(after->answered_by, std::optional<std::string>("desk"));
  EXPECT_FALSE(hub->desk_questions().any());
  auto audit = f.audited();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].kind, "approval.settled");
  EXPECT_EQ(audit[1].actor, "desk");
  EXPECT_EQ(qm::proto::to_json(audit[1].data),
            R"({"approval":")" + opened->id + R"(","note":"the shell's question was answered or dropped at the desk"})");
  auto seen = drain(events);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "approval.answered");
  EXPECT_EQ(qm::proto::to_json(seen[0].data), R"({"id":")" + opened->id + R"(","state":"denied","by":"desk"})");
  // Nothing is left waiting, and no turn runs.
  EXPECT_EQ(seen[1].kind, "conversation.updated");
  EXPECT_EQ(hub->store().get_conversation("c1")->info.state, ConversationState::idle);

  tick(*f.conversations, f.app_path, {}, {"status"});
  EXPECT_EQ(f.audited().size(), 2u);
}

TEST(DeskMirror, TheOwnersAnswerGoesBackToTheDeskOnce) {
  MirrorFixture f;
  auto hub = f.make();
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
  tick(*f.conversations, f.app_path, {{11, "hub:c1", "qm_send", "type make", ""}}, {"status"});
  auto opened = approval_of(*hub, "hub:c1", "type make");
  ASSERT_TRUE(opened);

  Answerer desk{Answerer::Desk{}};
  auto answered = hub->approvals().answer(opened->id, opened->hash, true, desk, hub->clock_ms());
  ASSERT_TRUE(std::holds_alternative<ApprovalInfo>(answered));
  with_app(f.app_path, {}, [&] { f.conversations->settle(std::get<ApprovalInfo>(answered), desk); },
           {"answer 11 yes"});
  EXPECT_FALSE(hub->desk_questions().any());
  EXPECT_EQ(hub->store().get_conversation("c1")->info.state, ConversationState::idle);

  // A second answer is refused by the table; the question then disappears at the desk and
  // nothing more is settled.
  auto again = hub->approvals().answer(opened->id, opened->hash, false, desk, hub->clock_ms());
  EXPECT_TRUE(std::holds_alternative<AnswerRefusal>(again));
  tick(*f.conversations, f.app_path, {}, {"status"});
  EXPECT_EQ(hub->approvals().get(opened->id)->state, ApprovalState::allowed);
  EXPECT_EQ(f.audited_kinds(), (std::vector<std::string>{"approval.asked", "approval.answered"}));

  // With the application gone the answer cannot be passed on: logged, nothing else.
  tick(*f.conversations, f.app_path, {{12, "hub:c1", "qm_send", "type ls", ""}}, {"status"});
  auto second = approval_of(*hub, "hub:c1", "type ls");
  ASSERT_TRUE(second);
  auto no = hub->approvals().answer(second->id, second->hash, false, desk, hub->clock_ms());
  f.conversations->settle(std::get<ApprovalInfo>(no), desk);
  auto lines = f.logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "qm_hub::mirror hub: could not pass the answer for the shell's question 12 on: quellmark is not running");
}

// A paired device's answer takes the same road back to the application as the desk's.
TEST(DeskMirror, ADeviceAnswerGoesBackToTheDeskOnce) {
  MirrorFixture f;
  auto hub = f.make();
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
  tick(*f.conversations, f.app_path, {{11, "hub:c1", "qm_send", "type make", ""}}, {"status"});
  auto opened = approval_of(*hub, "hub:c1", "type make");
  ASSERT_TRUE(opened);

  const Caller phone{Caller::Device{"d_phone", "phone", {"read", "chat", "approve"}}};
  const qm::proto::ApprovalAnswerArgs args{opened->id, opened->hash, true, std::nullopt};
  with_app(f.app_path, {}, [&] { ASSERT_TRUE(op_approval_answer(*f.conversations, phone, args)); }, {"answer 11 yes"});
  // Refused the second time, and nothing more reaches the application.
  with_app(f.app_path, {}, [&] { EXPECT_FALSE(op_approval_answer(*f.conversations, phone, args)); }, {});
  EXPECT_EQ(hub->approvals().get(opened->id)->answered_by, std::optional<std::string>("device:d_phone"));
}

// The question vanished at the desk: the conversation stops waiting, back to its turn or idle.
TEST(DeskMirror, AQuestionGoneAtTheDeskEndsTheWait) {
  for (bool turn : {true, false}) {
    SCOPED_TRACE(turn ? "a turn runs" : "no turn");
    MirrorFixture f;
    auto hub = f.make();
    MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
    if (turn) f.conversations->running_turns().set("c1");
    tick(*f.conversations, f.app_path, {{9, "hub:c1"}}, {"status"});
    ASSERT_EQ(hub->store().get_conversation("c1")->info.state, ConversationState::waiting);
    tick(*f.conversations, f.app_path, {}, {"status"});
    EXPECT_EQ(hub->store().get_conversation("c1")->info.state,
              turn ? ConversationState::working : ConversationState::idle);
  }
}

// An approval that ends without an answer must not leave the application's question open.
TEST(DeskMirror, AnExpiredOrCutMirrorIsRefusedAtTheDesk) {
  for (bool by_cut : {false, true}) {
    SCOPED_TRACE(by_cut ? "cut" : "expired");
    MirrorFixture f;
    qm::config::HubSettings settings;
    settings.limits.approval_expiry_secs = 1;
    auto now = std::make_shared<std::atomic<int64_t>>(1700000000000);
    auto hub = f.make(settings, std::chrono::milliseconds(2000), [now] { return now->load(); });
    MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
    const Question q{21, "hub:c1"};
    tick(*f.conversations, f.app_path, {q}, {"status"});
    auto opened = approval_of(*hub, "hub:c1", "press OK");
    ASSERT_TRUE(opened);

    if (by_cut) {
      f.conversations->cut_remote_access();
    } else {
      now->store(now->load() + 1001);
      f.conversations->expire_due();
    }
    EXPECT_EQ(hub->approvals().get(opened->id)->state, ApprovalState::expired);
    EXPECT_TRUE(hub->desk_questions().any());  // the refusal still to be sent keeps the clock busy

    // The next tick says no first; the question, still listed, is not mirrored again.
    tick(*f.conversations, f.app_path, {q}, {"answer 21 no", "status"}, {FakeReply::line(kOk)});
    EXPECT_FALSE(hub->desk_questions().any());
    EXPECT_TRUE(hub->approvals().list().empty());
  }
}

TEST(DeskMirror, WhileCutEveryNewQuestionIsRefused) {
  MirrorFixture f;
  auto hub = f.make();
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
  f.conversations->cut_remote_access();
  tick(*f.conversations, f.app_path, {{31, "hub:c1"}, {32, "hub:c1", "qm_send"}}, {"status", "answer 31 no", "answer 32 no"});
  EXPECT_TRUE(hub->approvals().list().empty());
}

TEST(DeskMirror, AnAbsentRefusingOrGarbledApplicationChangesNothing) {
  MirrorFixture f;
  auto hub = f.make();
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
  desk_tick(*f.conversations);  // nobody listens on the socket
  for (auto reply : {FakeReply::refuse("busy"), FakeReply::line(R"({"ok":true,"data":{"pending":3}})"),
                     FakeReply::silent_close()}) {
    with_app(f.app_path, {reply}, [&] { desk_tick(*f.conversations); }, {"status"});
  }
  EXPECT_TRUE(hub->approvals().list().empty());
  EXPECT_TRUE(f.audited().empty());
}

}  // namespace
}  // namespace qm::hub::testing
