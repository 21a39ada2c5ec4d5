// conversation.new, conversation.bind and conversation.close through the dispatcher.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-hub/ops/ops_conversations.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::AgentMode;
using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::TargetKind;
using qm::proto::Value;
using testing::chat_caller;
using testing::ConversationHub;
using testing::kOwner;

// A device caller with no arguments gets a Claude Code target, the default title and ask mode; the
// reply must equal the serialized stored row, and exactly one event and one audit entry must
// appear.
TEST(ConversationNew, WithoutArgumentsAnIdleClaudeConversationInAskMode) {
  ConversationHub h;
  Value v = h.ok(kOwner, "conversation.new");
  const std::string id = v.find("id")->as_string();
  // The id is "c_" plus eight more characters, ten in all.
  EXPECT_TRUE(id.starts_with("c_") && id.size() == 10) << id;
  StoredConversation row = h.row(id);
  EXPECT_EQ(v, qm::proto::serialize_conversation_info(row.info));
  EXPECT_EQ(row.info.title, "New conversation");
  EXPECT_EQ(row.info.target.kind, TargetKind::claude);
  EXPECT_EQ(row.info.target.reference, std::nullopt);
  EXPECT_EQ(row.info.origin, "web");
  EXPECT_EQ(row.info.mode, AgentMode::ask);
  EXPECT_EQ(row.info.state, ConversationState::idle);
  EXPECT_EQ(row.info.created, testing::kClock);
  EXPECT_EQ(row.info.updated, testing::kClock);
  EXPECT_EQ(row.chat, std::nullopt);  // a device has no chat to make it current in
  EXPECT_EQ(row.profile, std::nullopt);

  // Exactly one event, whose data is the very reply, so clients receive the same object through
  // the event stream.
  auto events = h.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "conversation.created");
  EXPECT_EQ(events[0].conversation, id);
  EXPECT_EQ(events[0].data, v);
  auto audit = h.audited("conversation.new");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].actor, "device:dev_o");
  EXPECT_EQ(audit[0].conversation, id);
  // The audit keeps only the target kind and the resolved title, not the whole conversation.
  EXPECT_EQ(audit[0].data, Value(Object{{"target", "claude"}, {"title", "New conversation"}}));
}

// Each case gets a fresh hub, so a refusal can be checked against an empty store and no emitted
// events.
TEST(ConversationNew, ArgumentsAsTheyAreReadOrRefused) {
  const std::string long_title(200, 'x');
  struct Case {
    Value args;
    std::string refusal;  // empty: accepted
    std::string title = "";
    TargetKind kind = TargetKind::claude;
    std::optional<std::string> reference = std::nullopt;
  };
  // A pane must be a non-negative integer: -1, 2.5, "3" and a missing pane get the same refusal,
  // while 7 passes that check but names no pane. Target and profile names must match exactly.
  // Titles come from the target when none is given ("Pane 3", "Work order"). A non-string title or
  // target falls back to the defaults. Whitespace, including U+3000, is trimmed. A 200-character
  // title is cut to 79 characters plus an ellipsis.
  const Case cases[] = {
      {Object{{"target", "pane"}, {"pane", -1}}, "bad_request: pane is required for a pane target"},
      {Object{{"target", "pane"}, {"pane", 2.5}}, "bad_request: pane is required for a pane target"},
      {Object{{"target", "pane"}, {"pane", "3"}}, "bad_request: pane is required for a pane target"},
      {Object{{"target", "pane"}}, "bad_request: pane is required for a pane target"},
      {Object{{"target", "pane"}, {"pane", 7}}, "not_found: no pane 7"},
      {Object{{"target", "Claude"}}, "bad_request: unknown target Claude"},
      {Object{{"profile", "Ops"}}, "bad_request: no profile Ops; use one of: default, ops"},
      {Object{{"profile", " ops"}}, "bad_request: no profile  ops; use one of: default, ops"},
      {Object{{"target", "pane"}, {"pane", 3}}, "", "Pane 3", TargetKind::pane, "3"},
      {Object{{"target", "ploverd"}}, "", "Work order", TargetKind::ploverd},
      {Object{{"target", 5}, {"title", 7}}, "", "New conversation"},
      {Object{{"title", long_title}}, "", std::string(79, 'x') + "\u2026"},
      {Object{{"title", " \t\u3000 "}}, "", "New conversation"},
      {Object{{"title", "  Fix the build \n"}, {"profile", "ops"}}, "", "Fix the build"},
  };
  for (const auto& c : cases) {
    // Labels every failure inside the loop with the case's argument JSON.
    SCOPED_TRACE(qm::proto::to_json(c.args));
    ConversationHub h;
    if (!c.refusal.empty()) {
      EXPECT_EQ(h.refused(kOwner, "conversation.new", c.args), c.refusal);
      // A refusal must leave no conversation row behind.
      EXPECT_TRUE(h.hub->store().list_conversations(true).empty());
      EXPECT_TRUE(h.emitted().empty());
      continue;
    }
    StoredConversation row = h.row(h.create(c.args));
    EXPECT_EQ(row.info.title, c.title);
    EXPECT_EQ(row.info.target.kind, c.kind);
    EXPECT_EQ(row.info.target.reference, c.reference);
  }
}

// The default hub allows four open conversations; closing one frees a slot for a new one, and the
// second hub shows the numbers in the refusal text come from the settings.
TEST(ConversationNew, TheFifthOpenConversationWaitsForOneToClose) {
  ConversationHub h;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(h.create());
  EXPECT_EQ(h.refused(kOwner, "conversation.new"),
            "rate_limited: 4 conversations are open (the most is 4); close one first");
  h.ok(kOwner, "conversation.close", Object{{"id", ids[0]}});
  h.create();
  // Four conversations after one close and one creation, so list_conversations(false) leaves the
  // closed one out.
  EXPECT_EQ(h.hub->store().list_conversations(false).size(), 4u);

  qm::config::HubSettings two;
  two.limits.concurrent_conversations = 2;
  ConversationHub small(two);
  small.create();
  small.create();
  EXPECT_EQ(small.refused(kOwner, "conversation.new"),
            "rate_limited: 2 conversations are open (the most is 2); close one first");
}

// Three of four slots are taken, then eight threads create at once; exactly one may succeed, so
// the limit check and the insert must not interleave between threads.
TEST(ConversationNew, CreationsRacingAtTheLimitLetExactlyOneThrough) {
  ConversationHub h;
  for (int i = 0; i < 3; ++i) h.create();
  constexpr int kRacers = 8;
  std::atomic<int> ready{0};
  std::atomic<int> passed{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i)
    racers.emplace_back([&] {
      // A spin barrier: each thread counts itself in and yields until all eight have, so the
      // create calls start as close together as possible.
      ++ready;
      while (ready.load() < kRacers) std::this_thread::yield();
      // Calls the conversation service directly, bypassing the dispatcher, so only the service's
      // own limit handling is under test.
      auto r = h.conversations->create(kOwner, TargetKind::claude, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt);
      if (r) ++passed;
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(h.hub->store().list_conversations(false).size(), 4u);
}

// A device creation records no chat and sets no current conversation. A chat caller's creation
// takes its channel as origin, records its chat id and becomes that chat's current conversation.
TEST(ConversationNew, AChatAccountMakesItsNewConversationCurrentADeviceDoesNot) {
  ConversationHub h;
  const std::string before = h.create();
  EXPECT_EQ(h.hub->store().get_chat_current("telegram:42"), std::nullopt);

  const std::string mine = h.create(Object{}, chat_caller({"read", "chat"}));
  StoredConversation row = h.row(mine);
  EXPECT_EQ(row.info.origin, "telegram");
  EXPECT_EQ(row.chat, "telegram:42");
  EXPECT_EQ(h.hub->store().get_chat_current("telegram:42"), mine);
  EXPECT_EQ(h.audited("conversation.new").back().actor, "telegram:42");

  // A chat command names its chat itself.
  auto order = h.conversations->create(kOwner, TargetKind::ploverd, std::nullopt, std::nullopt,
                                          std::string("slack:U1"), std::string("default"));
  // Naming a chat explicitly makes the new conversation current in that chat only; telegram:42
  // keeps its own current conversation.
  ASSERT_TRUE(order);
  EXPECT_EQ(h.hub->store().get_chat_current("slack:U1"), order->info.id);
  EXPECT_EQ(h.hub->store().get_chat_current("telegram:42"), mine);
  EXPECT_NE(before, mine);
}

TEST(ConversationBind, RefusalsChangeNothing) {
  ConversationHub h;
  const std::string id = h.create();
  const std::string closed = h.create();
  h.ok(kOwner, "conversation.close", Object{{"id", closed}});
  // Discards the events of the setup creations and close, so the final check sees only what the
  // refusals emit.
  h.emitted();
  // A closed conversation is refused with conflict even with a valid pane. Only pane and claude
  // targets can be bound: ploverd is refused, and so is "Pane", which differs only in case.
  const std::pair<Value, std::string> cases[] = {
      {Object{}, "bad_request: id is required"},
      {Object{{"id", 5}}, "bad_request: id is required"},
      {Object{{"id", "c_none"}}, "not_found: no conversation c_none"},
      {Object{{"id", closed}, {"pane", 1}}, "conflict: the conversation is closed"},
      {Object{{"id", id}}, "bad_request: pane is required"},
      {Object{{"id", id}, {"pane", -1}}, "bad_request: pane is required"},
      {Object{{"id", id}, {"pane", 7}}, "not_found: no pane 7"},
      {Object{{"id", id}, {"target", "ploverd"}}, "bad_request: cannot bind to ploverd"},
      {Object{{"id", id}, {"target", "Pane"}, {"pane", 1}}, "bad_request: cannot bind to Pane"},
  };
  const StoredConversation before = h.row(id);
  for (const auto& [args, refusal] : cases) EXPECT_EQ(h.refused(kOwner, "conversation.bind", args), refusal);
  // Comparing the serialized info checks every public field at once, including updated, so a
  // refusal may not even touch the timestamp.
  EXPECT_EQ(qm::proto::serialize_conversation_info(h.row(id).info), qm::proto::serialize_conversation_info(before.info));
  EXPECT_TRUE(h.emitted().empty());
  EXPECT_TRUE(h.audited("conversation.bind").empty());
}

// The worker's on_close hook records the stored target at the moment of closing; it still reads
// claude, which proves the worker is closed before the row is rewritten.
TEST(ConversationBind, ClosesTheRunningWorkerBeforeTheRowPointsElsewhere) {
  ConversationHub h;
  const std::string id = h.create();
  h.emitted();
  auto worker = h.add_worker(id);
  std::optional<qm::proto::TargetInfo> target_at_close;
  worker->on_close = [&] { target_at_close = h.row(id).info.target; };

  // Moves the fixture clock forward so the new updated value can be told apart from the creation
  // time.
  h.f.now->store(testing::kClock + 5000);
  Value v = h.ok(kOwner, "conversation.bind", Object{{"id", id}, {"pane", 3}});
  EXPECT_EQ(worker->calls(), std::vector<std::string>{"close"});
  ASSERT_TRUE(target_at_close);
  EXPECT_EQ(target_at_close->kind, TargetKind::claude);
  // The closed worker is also gone from the worker registry, not just closed.
  EXPECT_EQ(h.conversations->workers().find(id), nullptr);

  StoredConversation row = h.row(id);
  EXPECT_EQ(v, qm::proto::serialize_conversation_info(row.info));
  EXPECT_EQ(row.info.target.kind, TargetKind::pane);
  EXPECT_EQ(row.info.target.reference, "3");
  EXPECT_EQ(row.info.state, ConversationState::idle);
  EXPECT_EQ(row.info.updated, testing::kClock + 5000);
  auto events = h.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "conversation.updated");
  EXPECT_EQ(events[0].data, v);
  EXPECT_EQ(h.audited("conversation.bind").back().data, Value(Object{{"target", "pane"}, {"reference", "3"}}));

  // Back to Claude Code: the reference becomes the session id, which this one never had.
  v = h.ok(kOwner, "conversation.bind", Object{{"id", id}, {"target", "claude"}});
  EXPECT_EQ(h.row(id).info.target.kind, TargetKind::claude);
  EXPECT_EQ(h.row(id).info.target.reference, std::nullopt);
  EXPECT_EQ(h.audited("conversation.bind").back().data, Value(Object{{"target", "claude"}, {"reference", Value()}}));
}

TEST(ConversationOperations, NeedTheChatScope) {
  ConversationHub h;
  const Caller reader = testing::device_caller("dev_r", {"read"});
  for (const char* op : {"conversation.new", "conversation.bind", "conversation.close"})
    EXPECT_EQ(h.refused(reader, op), "forbidden: this connection has no chat scope") << op;
}

// The current conversation's line starts with "> " and any other line, or any line when no
// conversation is current, with two spaces. Fields are joined by " · ", and each state is shown as
// a capitalized word.
TEST(ConversationListLine, MarksTheChatsCurrentConversation) {
  qm::proto::ConversationInfo c;
  c.id = "c_aaaaaaaa";
  c.title = "Fix the build";
  const std::pair<ConversationState, std::string> states[] = {{ConversationState::idle, "Idle"},
                                                              {ConversationState::working, "Working"},
                                                              {ConversationState::waiting, "Waiting"},
                                                              {ConversationState::closed, "Closed"}};
  for (const auto& [state, word] : states) {
    c.state = state;
    EXPECT_EQ(conversation_list_line(c, std::string("c_aaaaaaaa")), "> c_aaaaaaaa \u00b7 Fix the build \u00b7 " + word);
  }
  EXPECT_EQ(conversation_list_line(c, std::string("c_bbbbbbbb")), "  c_aaaaaaaa \u00b7 Fix the build \u00b7 Closed");
  EXPECT_EQ(conversation_list_line(c, std::nullopt), "  c_aaaaaaaa \u00b7 Fix the build \u00b7 Closed");
}

}  // namespace
}  // namespace qm::hub
