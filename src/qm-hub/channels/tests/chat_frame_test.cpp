// The chat frame both channels share: what each hub event asks of a chat, how it keeps the owners'
// and the conversations' places,
// and that it keeps up with busy conversations on a slow chat, through both back-ends.
#include "qm-hub/channels/chat_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "conversation_fixture.hpp"
#include "fake_slack.hpp"
#include "fake_telegram.hpp"
#include "qm-hub/channels/slack_sender.hpp"
#include "qm-hub/channels/telegram_sender.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::Object;
using qm::proto::Value;
using Kind = chat_work::Outcome::Kind;

// Checks each hub event kind against the chat work it should give, where an empty ChatWork means
// the chat does nothing with it.
TEST(ChatFrame, DecodesEachEventIntoItsChatWork) {
  using namespace chat_work;
  const std::optional<std::string> conv = "conv_1";
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    std::string kind;
    std::optional<std::string> conversation;
    Value data;
    ChatWork work;
  };
  // Claude and system answers become Answers, tool output and the owner's words do not; a missing
  // or fractional tier needs the phone; a non-boolean tainted counts as false; an answer with no
  // "by" reads "you".
  const std::vector<Case> cases = {
      {"a piece", "message.delta", conv, Object{{"id", "m1"}, {"text", "he"}}, Piece{"conv_1", "m1", "he"}},
      {"a piece without text", "message.delta", conv, Object{{"id", "m1"}, {"text", 3}}, Piece{"conv_1", "m1", {}}},
      {"a piece whose id is no text", "message.delta", conv, Object{{"id", 7}, {"text", "x"}}, {}},
      {"a piece of no conversation", "message.delta", none, Object{{"id", "m1"}, {"text", "x"}}, {}},
      {"an answer", "message.out", conv, Object{{"id", "m1"}, {"role", "claude"}, {"text", "done"}},
       Answer{"conv_1", "m1", "done"}},
      {"an answer missing its fields", "message.out", conv, Object{{"role", "system"}}, Answer{"conv_1", "", ""}},
      {"a tool's output", "message.out", conv, Object{{"id", "m1"}, {"role", "tool"}, {"text", "x"}}, {}},
      {"the owner's words", "message.out", conv, Object{{"id", "m1"}, {"role", "user"}, {"text", "x"}}, {}},
      {"an answer of no conversation", "message.out", none, Object{{"id", "m1"}, {"text", "x"}}, {}},
      {"at work", "conversation.updated", conv, Object{{"state", "working"}}, Working{"conv_1", true}},
      {"idle", "conversation.updated", conv, Object{{"state", "idle"}}, Working{"conv_1", false}},
      {"a question", "approval.asked", none,
       Object{{"id", "ap_1"}, {"tier", 2}, {"summary", "ls"}, {"evidence", "ls -l"}, {"tainted", true},
              {"expires", 1700000120000}},
       Question{"ap_1", false, "ls", "ls -l", true, 1700000120000}},
      {"a question of tier 3", "approval.asked", none, Object{{"id", "ap_2"}, {"tier", 3}},
       Question{"ap_2", true, "", "", false, {}}},
      {"a question without tier, tainted not a boolean", "approval.asked", none,
       Object{{"id", "ap_3"}, {"tainted", "yes"}, {"summary", 5}}, Question{"ap_3", true, "", "", false, {}}},
      {"a question with a fractional tier", "approval.asked", none, Object{{"id", "ap_4"}, {"tier", 1.5}},
       Question{"ap_4", true, "", "", false, {}}},
      {"allowed", "approval.answered", none, Object{{"id", "ap_1"}, {"state", "allowed"}, {"by", "telegram:42"}},
       Outcome{"ap_1", Kind::allowed, "telegram:42"}},
      {"denied by nobody named", "approval.answered", none, Object{{"id", "ap_1"}, {"state", "denied"}},
       Outcome{"ap_1", Kind::denied, "you"}},
      {"expired", "approval.expired", none, Object{{"id", "ap_1"}}, Outcome{"ap_1", Kind::expired, "you"}},
      {"an outcome whose id is no text", "approval.expired", none, Object{{"id", 1}}, {}},
      {"an alert", "alert", none, Object{{"source", "pane"}, {"text", "pane 3 rang"}}, Alert{"pane 3 rang"}},
      {"an alert without text", "alert", none, Object{}, Alert{"Something needs your attention."}},
      {"the owner's message", "message.in", conv, Object{{"id", "m2"}, {"text", "hi"}}, {}},
      {"a refusal", "approval.refused", none, Object{{"id", "ap_1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding is a pure function of kind, conversation and data, so no hub is needed here.
    EXPECT_EQ(decode_chat_work(c.kind, c.conversation, c.data), c.work);
  }
  // Outcome lines name who answered; an expiry names nobody and says it was not done.
  EXPECT_EQ(outcome_line(Outcome{"a", Kind::allowed, "slack:U1"}), "Approved by slack:U1.");
  EXPECT_EQ(outcome_line(Outcome{"a", Kind::denied, "you"}), "Denied by you.");
  EXPECT_EQ(outcome_line(Outcome{"a", Kind::expired, "x"}), "Nobody answered in time, so it was not done.");
}

// A chat in memory: each post gets the next message id; what was posted and edited is kept.
class RecordingChat final : public ChatBackend {
 public:
  // Shared with the test, since the frame takes the backend itself as a unique_ptr.
  struct Shared {
    std::vector<std::string> sent;  // "post {chat} {text}" and "edit {chat} {message} {text}"
    // Counts owner_place calls, to show a place once opened is reused.
    int owner_opens = 0;
    // While set, owner_place returns nullopt as an unopenable direct chat would.
    bool owners_fail = false;
    std::function<void(const std::string&)> on_send;  // after each record, as the call would end
  };
  explicit RecordingChat(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Conversations stored under "slack:" belong to this backend; those under "telegram:" are
  // skipped.
  std::string_view channel() const override { return "slack"; }
  // The chat part of the stored place is taken whole, thread suffix and all, e.g. "C2/17.1".
  std::optional<ChatPlace> place_of(std::string_view chat) const override { return ChatPlace{std::string(chat), {}}; }
  std::optional<ChatPlace> owner_place(const StoredChatAccount& account) override {
    ++shared_->owner_opens;
    if (shared_->owners_fail) return std::nullopt;
    // User U1 gets the place DU1.
    return ChatPlace{"D" + account.user_id, {}};
  }
  bool owner_place_can_fail() const override { return true; }
  // Streams are edited at most once a second, so the pass test moves the clock 2 s to make them
  // due again.
  std::chrono::milliseconds edit_pace() const override { return 1s; }
  std::string stream_text(std::string_view text) const override { return std::string(text); }
  AnswerPlan plan_answer(std::string_view text) const override {
    // Each answer goes out as one plain text.
    return AnswerPlan{{ChatText{std::string(text), false, {}}}, true, {}};
  }
  ChatQuestion question(const chat_work::Question& q, const ApprovalReach&) const override {
    return ChatQuestion{ChatText{q.summary, false, {}}, q.summary};
  }
  ChatText settled(std::string_view asked, std::string_view outcome) const override {
    return ChatText{std::string(asked) + " / " + std::string(outcome), false, {}};
  }
  std::string alert_text(std::string_view text) const override { return std::string(text); }
  std::optional<std::string> post(const ChatPlace& place, const ChatText& text) override {
    shared_->sent.push_back("post " + place.chat + " " + text.text);
    // Message ids count every send, edits included: the first post gets "1", the second "2", which
    // is why the edits read "edit C1 1" and "edit C3 2".
    const std::string id = std::to_string(shared_->sent.size());
    // The hook runs after the record and before the call returns, so events it emits arrive while
    // the call is in progress.
    if (shared_->on_send) shared_->on_send(shared_->sent.back());
    return id;
  }
  bool edit(const ChatPlace& place, const std::string& message, const ChatText& text) override {
    shared_->sent.push_back("edit " + place.chat + " " + message + " " + text.text);
    if (shared_->on_send) shared_->on_send(shared_->sent.back());
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The sends since the last look.
std::vector<std::string> take(RecordingChat::Shared& shared) { return std::exchange(shared.sent, {}); }

TEST(ChatFrame, KeepsPlacesUntilTheStoreSaysTheyChanged) {
  testing::ConversationHub h;
  auto shared = std::make_shared<RecordingChat::Shared>();
  ChatFrame frame(h.hub, std::make_unique<RecordingChat>(shared));
  const std::string conv = h.create();
  const auto answer = [&](const std::string& text) {
    frame.render("message.out", conv, Object{{"id", text}, {"role", "claude"}, {"text", text}});
  };

  // Not this channel's: nothing, and asked again once the conversation moves here.
  ASSERT_TRUE(h.hub->store().update_conversation_on_inbound(conv, "telegram:42"));
  // The conversation belongs to telegram:42, so this channel's frame sends nothing.
  answer("one");
  EXPECT_TRUE(take(*shared).empty());
  ASSERT_TRUE(h.hub->store().update_conversation_on_inbound(conv, "slack:C1"));
  answer("two");
  EXPECT_EQ(take(*shared), std::vector<std::string>{"post C1 two"});
  // A move to another Slack place is seen at the next read without any render in between.
  ASSERT_TRUE(h.hub->store().update_conversation_on_inbound(conv, "slack:C2/17.1"));
  EXPECT_EQ(frame.place_of_conversation(conv), (ChatPlace{"C2/17.1", {}}));
  // A conversation made after it was asked for.
  EXPECT_EQ(frame.place_of_conversation("conv_later"), std::nullopt);
  StoredConversation later;
  later.info.id = "conv_later";
  later.chat = "slack:C9";
  ASSERT_TRUE(h.hub->store().insert_conversation(later));
  EXPECT_EQ(frame.place_of_conversation("conv_later"), (ChatPlace{"C9", {}}));

  // Owners: opened once, kept, and read again when an account is added or revoked.
  const auto account = [&](const std::string& user, int64_t created) {
    ASSERT_TRUE(h.hub->store().upsert_chat_account(StoredChatAccount{"slack", user, "n", {"chat"}, created, {}}));
  };
  const auto alert = [&] { frame.render("alert", std::nullopt, Object{{"text", "hey"}}); };
  // No owner accounts yet, so the alert reaches nobody.
  alert();
  EXPECT_TRUE(take(*shared).empty());
  account("U1", 1);
  account("U2", 2);
  // A Telegram account is not this channel's owner, so only U1 and U2 are opened, once each across
  // two alerts.
  ASSERT_TRUE(h.hub->store().upsert_chat_account(StoredChatAccount{"telegram", "42", "n", {"chat"}, 3, {}}));
  alert();
  alert();
  EXPECT_EQ(take(*shared), (std::vector<std::string>{"post DU1 hey", "post DU2 hey", "post DU1 hey", "post DU2 hey"}));
  EXPECT_EQ(shared->owner_opens, 2);
  // Revoking U1 rereads the owners; U2's place is still the one opened before.
  ASSERT_TRUE(h.hub->store().revoke_chat_account("slack", "U1", 10));
  alert();
  EXPECT_EQ(take(*shared), std::vector<std::string>{"post DU2 hey"});
  EXPECT_EQ(shared->owner_opens, 2) << "a place already opened is not opened again";

  // A place that could not be opened is tried again at the next use.
  shared->owners_fail = true;
  account("U3", 4);
  alert();
  EXPECT_EQ(take(*shared), std::vector<std::string>{"post DU2 hey"});
  shared->owners_fail = false;
  // U3 is tried again and opens: opens go 2, 3 on the failure, 4 now, and DU2 is not reopened.
  alert();
  EXPECT_EQ(take(*shared), (std::vector<std::string>{"post DU2 hey", "post DU3 hey"}));
  EXPECT_EQ(shared->owner_opens, 4);
}

// An answer that comes in during a pass's call goes out before the pass's next call, and so does
// one that comes in during that answer's own call: left for the take after, it waited a whole call.
TEST(ChatFrame, WhatComesInDuringTheCallsOfAPassGoesOutBeforeItsNextCall) {
  testing::ConversationHub h;
  auto shared = std::make_shared<RecordingChat::Shared>();
  ChatFrame frame(h.hub, std::make_unique<RecordingChat>(shared));
  std::vector<std::string> conversations;
  for (int i = 1; i <= 4; ++i) {
    conversations.push_back(h.create());
    // Conversations 0 to 3 live in C1 to C4.
    ASSERT_TRUE(h.hub->store().update_conversation_on_inbound(conversations.back(), "slack:C" + std::to_string(i)));
  }
  auto events = h.hub->events().subscribe();
  const auto piece = [&](int i, const char* text) {
    h.hub->emit_event(conversations[i], "message.delta", Object{{"id", "m" + std::to_string(i)}, {"text", text}}, false);
  };
  const auto answer = [&](int i) {
    h.hub->emit_event(conversations[i], "message.out",
                      Object{{"id", "a" + std::to_string(i)}, {"role", "claude"}, {"text", "answer " + std::to_string(i)}},
                      false);
  };
  // The first pass posts both streams, getting message ids 1 and 2.
  piece(0, "a");
  piece(2, "c");
  frame.take_waiting(events);
  frame.stream_pass(h.hub->monotonic_now());
  ASSERT_EQ(take(*shared), (std::vector<std::string>{"post C1 a", "post C3 c"}));

  // Both streams due again.
  piece(0, "b");
  piece(2, "d");
  frame.take_waiting(events);
  // The edit of C1 brings answer 1 in, and posting that answer brings answer 3 in, both during a
  // call.
  shared->on_send = [&](const std::string& sent) {
    if (sent == "edit C1 1 ab") answer(1);
    if (sent == "post C2 answer 1") answer(3);
  };
  // Moves the hub's clock past the 1 s edit pace so both streams are due.
  h.f.mono_ns->fetch_add(std::chrono::nanoseconds(2s).count());
  // The callback takes waiting events between calls, so both answers go out before the edit of C3.
  frame.stream_pass(h.hub->monotonic_now(), [&] { frame.take_waiting(events); });
  EXPECT_EQ(take(*shared),
            (std::vector<std::string>{"edit C1 1 ab", "post C2 answer 1", "post C4 answer 3", "edit C3 2 cd"}));
}

// One channel under load: its fake, answering every call 200 ms late, and the texts it received.
struct LoadChannel {
  virtual ~LoadChannel() = default;
  virtual std::unique_ptr<ChatBackend> backend(Hub& hub) = 0;
  virtual std::string chat_of(int conversation) const = 0;
  virtual StoredChatAccount owner() const = 0;
  virtual void answer_late(int ms) = 0;
  // Every text posted or edited so far, in the order the fake received them.
  virtual std::vector<std::string> texts() = 0;
};

// An empty string for a call without a text body, such as one with blocks only.
std::string body_text(const Value& call) {
  const Value* body = call.find("body");
  const Value* text = body ? body->find("text") : nullptr;
  return text && text->is_string() ? text->as_string() : std::string();
}

struct TelegramLoad final : LoadChannel {
  testing::FakeTelegram tg;
  std::shared_ptr<testing::TelegramSeams> seams = std::make_shared<testing::TelegramSeams>();
  // Telegram's calls() hands each call out once, so the texts are kept here across reads; Slack's
  // are read whole each time.
  std::vector<std::string> seen;
  std::unique_ptr<ChatBackend> backend(Hub& hub) override {
    return telegram_chat(tg.api(seams), hub.desk(), std::make_shared<TailViews>());
  }
  // Each conversation gets its own chat, 1000 plus its index.
  std::string chat_of(int i) const override { return "telegram:" + std::to_string(1000 + i); }
  StoredChatAccount owner() const override { return {"telegram", "42", "Owner", {"chat", "approve"}, 1, {}}; }
  void answer_late(int ms) override { tg.command("delay " + std::to_string(ms)); }
  std::vector<std::string> texts() override {
    for (const auto& call : tg.calls()) seen.push_back(body_text(call));
    return seen;
  }
};

struct SlackLoad final : LoadChannel {
  testing::FakeSlack slack;
  std::unique_ptr<ChatBackend> backend(Hub&) override { return slack_chat(slack.api()); }
  std::string chat_of(int i) const override { return "slack:C" + std::to_string(1000 + i); }
  StoredChatAccount owner() const override { return {"slack", "U1", "Owner", {"chat", "approve"}, 1, {}}; }
  void answer_late(int ms) override { slack.command("latency " + std::to_string(ms)); }
  std::vector<std::string> texts() override {
    std::vector<std::string> out;
    for (const auto& call : slack.calls()) out.push_back(body_text(call));
    return out;
  }
};

struct LoadCase {
  std::string name;
  std::function<std::unique_ptr<LoadChannel>()> make;
};

// Names the test parameter in gtest's output.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ChatFrameLoad : public ::testing::TestWithParam<LoadCase> {};

// Eight conversations stream 50 pieces a second each for two seconds, a question every quarter
// of a second, then each gives its final answer, while the chat answers every call 200 ms late. A
// loop that took one event per turn fell behind for good here: questions came minutes late, or
// never once its subscription filled.
TEST_P(ChatFrameLoad, KeepsUpWithEightBusyConversationsOnASlowChat) {
  constexpr int kConversations = 8;
  // 100 ticks of 20 ms make the two seconds; a question at every twelfth tick gives 9 of them, at
  // ticks 0 to 96.
  constexpr int kTicks = 100;  // of 20 ms
  auto channel = GetParam().make();
  testing::ConversationHub h;
  ASSERT_TRUE(h.hub->store().upsert_chat_account(channel->owner()));
  std::vector<std::string> conversations;
  for (int i = 0; i < kConversations; ++i) {
    // Stored as the chat's inbound handling leaves them (more than the owner may make a minute).
    StoredConversation row;
    row.info.id = "conv_" + std::to_string(i);
    row.info.title = "busy";
    // Each stored row points at its own chat, so the frame sends every conversation's stream to a
    // separate place.
    row.chat = channel->chat_of(i);
    ASSERT_TRUE(h.hub->store().insert_conversation(row));
    conversations.push_back(row.info.id);
  }
  ChatFrame frame(h.hub, channel->backend(*h.hub));
  // The frame's loop runs on its own thread until the stop is requested below.
  std::jthread loop([&](const std::stop_token& stop) { frame.run(stop); });
  // The hub's clock follows the real one, so streamed messages are edited at their pace.
  const auto start = std::chrono::steady_clock::now();
  // The hub's monotonic clock is set to the real time elapsed, so the edit pace works in real
  // time.
  const auto follow_clock = [&] { h.f.mono_ns->store((std::chrono::steady_clock::now() - start).count()); };
  const auto received = [&](const std::string& text) {
    const auto texts = channel->texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // The loop has subscribed once an alert reaches the chat.
  ASSERT_TRUE(testing::eventually([&] {
    h.hub->emit_event(std::nullopt, "alert", Object{{"text", "ready"}}, false);
    std::this_thread::sleep_for(50ms);
    return received("ready");
  }));
  // The delay starts only after the readiness check, so that check is not slowed.
  channel->answer_late(200);

  int questions = 0;
  for (int tick = 0; tick < kTicks; ++tick) {
    // Sleeping until an absolute time keeps the ticks from drifting as sends take longer.
    std::this_thread::sleep_until(start + tick * 20ms);
    follow_clock();
    for (int i = 0; i < kConversations; ++i)
      h.hub->emit_event(conversations[i], "message.delta", Object{{"id", "m" + std::to_string(i)}, {"text", "piece "}},
                        false);
    if (tick % 12 == 0) {
      h.hub->emit_event(std::nullopt, "approval.asked",
                        Object{{"id", "ap_" + std::to_string(questions)}, {"tier", 1},
                               {"summary", "question " + std::to_string(questions)}},
                        true);
      ++questions;
    }
  }
  for (int i = 0; i < kConversations; ++i)
    h.hub->emit_event(conversations[i], "message.out",
                      Object{{"id", "m" + std::to_string(i)}, {"role", "claude"},
                             {"text", "final answer " + std::to_string(i)}},
                      false);

  // Every final answer and every question arrives, the answers in the order they were given.
  const auto question_text = [&](int n) {
    const std::string summary = "question " + std::to_string(n);
    // The Telegram question carries "Approve this?" above the summary; the Slack body text is the
    // summary alone.
    return GetParam().name == "Telegram" ? "Approve this?\n\n" + summary : summary;
  };
  std::vector<std::string> texts;
  // The wait is bounded at three times the usual eventually limit, to allow for the 200 ms calls.
  const auto give_up = std::chrono::steady_clock::now() + 3 * qm::testing::kEventually;
  const auto all_there = [&] {
    texts = channel->texts();
    for (int i = 0; i < kConversations; ++i)
      if (std::find(texts.begin(), texts.end(), "final answer " + std::to_string(i)) == texts.end()) return false;
    for (int n = 0; n < questions; ++n)
      if (std::find(texts.begin(), texts.end(), question_text(n)) == texts.end()) return false;
    return true;
  };
  // The clock keeps following while waiting, so the streams still pending stay due.
  while (!all_there() && std::chrono::steady_clock::now() < give_up) {
    follow_clock();
    std::this_thread::sleep_for(100ms);
  }
  loop.request_stop();
  loop.join();

  std::vector<std::ptrdiff_t> finals;
  for (int i = 0; i < kConversations; ++i) {
    const auto at = std::find(texts.begin(), texts.end(), "final answer " + std::to_string(i));
    ASSERT_NE(at, texts.end()) << "no final answer " << i;
    finals.push_back(at - texts.begin());
  }
  // Final answers arrive in the order given, conversation 0 first.
  EXPECT_TRUE(std::is_sorted(finals.begin(), finals.end()));
  for (int n = 0; n < questions; ++n)
    EXPECT_EQ(std::count(texts.begin(), texts.end(), question_text(n)), 1) << question_text(n);
  // The busiest backlog stays below the subscription's capacity, so nothing was dropped.
  EXPECT_LT(frame.backlog_high(), kSubscriberCapacity) << "the subscription filled up and dropped events";
  // Every stream ended with its final form.
  EXPECT_TRUE(frame.streams().empty());
}

// Runs the load test once per channel, each named after its case.
INSTANTIATE_TEST_SUITE_P(BothChannels, ChatFrameLoad,
                         ::testing::Values(LoadCase{"Telegram", [] { return std::make_unique<TelegramLoad>(); }},
                                           LoadCase{"Slack", [] { return std::make_unique<SlackLoad>(); }}),
                         [](const ::testing::TestParamInfo<LoadCase>& p) { return p.param.name; });

}  // namespace
}  // namespace qm::hub
