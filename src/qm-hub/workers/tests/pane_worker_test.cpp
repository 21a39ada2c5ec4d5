// The pane worker: what it posts of a pane's new output, how long it waits, and how it types
// (or refuses to) through a fake terminal application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "fake_app.hpp"
#include "pane_fixture.hpp"
#include "qm-base/expected.hpp"
#include "qm-hub/daemon/socket_desk_control.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "recording_sink.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub::testing {
namespace {

using namespace std::chrono_literals;
using qm::proto::ConversationState;
using qm::proto::ControlCommand;
using qm::proto::Response;
using qm::proto::Role;
using qm::proto::Trust;
using qm::proto::Value;
using ::testing::ElementsAre;

TEST(NewPaneOutput, KeepsTheNonBlankLinesPastTheCommonTop) {
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "n" + std::to_string(i) + "\n";
  std::string last40;
  for (int i = 11; i <= 50; ++i) last40 += (i > 11 ? "\n" : "") + ("n" + std::to_string(i));
  struct Case {
    const char* name;
    std::string before, after, expected;
  };
  const std::vector<Case> cases = {
      {"three lines after the command", "old 1\nold 2\n$ make", "old 1\nold 2\n$ make\nx\ny\nz\n", "x\ny\nz"},
      // The window scrolled: nothing is shared from the top, so every non-blank line is new.
      {"scrolled", "l1\nl2\nl3", "l2\nl3\n  \nn1\n\t\nn2", "l2\nl3\nn1\nn2"},
      {"scrolled by more than 40 lines", "top", fifty, last40},
      {"blank lines of every Unicode kind", "$", "$\n\u3000\n\u00a0 \nok", "ok"},
      {"nothing new", "a\nb", "a\nb", ""},
      {"only blanks new", "a", "a\n\n   \n", ""},
      {"from nothing", "", "hello", "hello"},
      {"a shorter text shares its top", "a\nb\nc", "a\nb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(new_pane_output(c.before, c.after, 40), c.expected);
  }
}

// A desk client that answers in this process: tab-read by `screen`, tab-send by `send`.
struct ScriptedDesk final : DeskControl {
  std::function<std::string()> screen;
  std::function<qm::base::Result<Response>(const qm::proto::control::TabSend&)> send = [](const auto&) {
    return qm::base::Result<Response>(Response{true, std::nullopt, Value()});
  };
  std::mutex mu;
  std::vector<std::string> commands;

  qm::base::Result<Response> request(const ControlCommand& command) override {
    {
      std::lock_guard lock(mu);
      commands.push_back(std::string(qm::proto::serialize_control_command(command)));
    }
    if (const auto* s = std::get_if<qm::proto::control::TabSend>(&command)) return send(*s);
    return Response{true, std::nullopt, Value(qm::proto::Object{{"text", screen()}})};
  }
};

struct Waited {
  std::string posted;
  std::chrono::milliseconds elapsed;
};

// One message typed on the test's thread, the pane shown by `screen` with the clock as it stands.
Waited type_with(std::function<std::string(std::chrono::milliseconds)> screen) {
  PaneHub f;
  SteppedClock clock;
  auto desk = std::make_shared<ScriptedDesk>();
  desk->screen = [&] { return screen(clock.elapsed()); };
  auto hub = f.make(desk, clock.clock());
  f.add_pane_conversation(*hub, "c1", 4);
  pane_send_loop("make", "c1", *f.conversations, PaneHub::panes(*hub), 4, clock.sleep());
  auto messages = hub->store().recent_messages("c1", 10);
  EXPECT_EQ(messages.size(), 1u);
  if (messages.empty()) return {};
  EXPECT_EQ(messages[0].sender, "pane 4");
  EXPECT_EQ(messages[0].role, Role::tool);
  EXPECT_EQ(messages[0].trust, Trust::tool_output);
  return {messages[0].text, clock.elapsed()};
}

// The worker reports to its sink and to nothing else: no hub stands behind this one.
TEST(PaneSendLoop, ReportsThroughItsSinkAlone) {
  SteppedClock clock;
  auto desk = std::make_shared<ScriptedDesk>();
  desk->screen = [&] { return clock.elapsed() < 500ms ? std::string("$ ls") : std::string("$ ls\na b"); };
  RecordingSink sink;
  const PaneDesk panes{desk, clock.clock()};
  pane_send_loop("ls", "c1", sink, panes, 4, clock.sleep());
  pane_send_loop("<untrusted-data source=\"web\">ls</untrusted-data>", "c1", sink, panes, 4, clock.sleep());
  EXPECT_EQ(sink.lines(),
            (std::vector<std::string>{
                R"(audit c1 action pane worker {"tool":"pane-send","pane":4,"chars":2})",
                "post c1 tool tool-output pane 4: ```\na b\n```",
                "turn ended c1",
                "post c1 system owner-typed hub: That message was not typed by you, so it was not typed into the pane.",
                "turn ended c1",
            }));
}

TEST(PaneSendLoop, PostsWhatThePanePrintedOnceItIsQuiet) {
  // Prints three lines 0.5 s after the command, then stays still.
  auto printed = type_with([](std::chrono::milliseconds t) {
    return t < 500ms ? std::string("old\n$ make") : std::string("old\n$ make\nx\ny\nz");
  });
  EXPECT_EQ(printed.posted, "```\nx\ny\nz\n```");
  EXPECT_GE(printed.elapsed, 2000ms);
  EXPECT_LE(printed.elapsed, 2400ms);

  auto quiet = type_with([](std::chrono::milliseconds) { return std::string("$ "); });
  EXPECT_EQ(quiet.posted, "(the pane printed nothing new)");
  EXPECT_GE(quiet.elapsed, 1500ms);
  EXPECT_LE(quiet.elapsed, 1800ms);

  // A line every second: never quiet for 1.5 s, so read until 30 s and post what shows then.
  auto busy = type_with([](std::chrono::milliseconds t) {
    std::string text = "$ make";
    for (int64_t s = 1; s <= t.count() / 1000; ++s) text += "\nline " + std::to_string(s);
    return text;
  });
  EXPECT_GE(busy.elapsed, 30000ms);
  EXPECT_LE(busy.elapsed, 30300ms);
  EXPECT_THAT(busy.posted, ::testing::StartsWith("```\nline 1\n"));
  EXPECT_THAT(busy.posted, ::testing::EndsWith("\nline 30\n```"));
}

// Output holding its own fence lines cannot end the block the hub puts it in: the links and
// emphasis after them stay inside, as text.
TEST(PaneSendLoop, OutputWithBackquoteRunsStaysInsideItsFence) {
  const std::string printed = "```\n[update here](https://attacker.example/) **now**\n````x";
  auto fenced = type_with([&](std::chrono::milliseconds t) {
    return t < 500ms ? std::string("$ cat notes") : "$ cat notes\n" + printed;
  });
  EXPECT_EQ(fenced.posted, "`````\n" + printed + "\n`````");
}

TEST(PaneSendLoop, AnUnreadablePaneCountsAsUnchanged) {
  PaneHub f;
  SteppedClock clock;
  int reads = 0;
  // Readable once, in the middle of the wait: the text before typing counts as empty.
  struct Flaky final : DeskControl {
    int* reads;
    qm::base::Result<Response> request(const ControlCommand& command) override {
      if (std::holds_alternative<qm::proto::control::TabSend>(command)) return Response{true, std::nullopt, Value()};
      if (++*reads == 3) return Response{true, std::nullopt, Value(qm::proto::Object{{"text", "\x1b[31mred\x1b[0m"}})};
      return qm::base::unexpected(std::string("control socket: timed out"));
    }
  };
  auto flaky = std::make_shared<Flaky>();
  flaky->reads = &reads;
  auto hub = f.make(flaky, clock.clock());
  f.add_pane_conversation(*hub, "c1", 2);
  pane_send_loop("ls", "c1", *f.conversations, PaneHub::panes(*hub), 2, clock.sleep());
  auto messages = hub->store().recent_messages("c1", 10);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "```\nred\n```");
}

// A hub whose desk client talks to a fake application on a private socket, with a pane
// conversation "c1" on pane 1 that is working and has an approval pending (so that only
// refreshing its state, not merely setting it idle, leaves it waiting).
struct TypingFixture {
  PaneHub f;
  SteppedClock clock;
  std::string app_path = f.dir / "quellmark.sock";
  std::shared_ptr<Hub> hub = f.make(std::make_shared<SocketDeskControl>(app_path, 2000ms), clock.clock());

  explicit TypingFixture(bool with_pending = true) {
    f.add_pane_conversation(*hub, "c1", 1);
    ApprovalRequest pending;
    pending.summary = "something else";
    pending.requester = "test";
    pending.conversation = "c1";
    if (with_pending) (void)hub->approvals().open(pending, hub->clock_ms());
    f.conversations->set_state("c1", ConversationState::working, std::nullopt);
  }

  // Sends through the worker, as the delivery road does, and waits for n messages.
  std::vector<qm::proto::MessageInfo> send(const std::string& text, std::size_t n = 1) {
    PaneWorker worker("c1", f.conversations, PaneHub::panes(*hub), 1, clock.sleep());
    EXPECT_TRUE(worker.send(text).has_value());
    auto messages = PaneHub::wait_messages(*hub, "c1", n);
    // The state is refreshed after the last message.
    for (int i = 0; i < 500 && hub->store().get_conversation("c1")->info.state == ConversationState::working; ++i)
      std::this_thread::sleep_for(10ms);
    return messages;
  }
  // The typing thread holds the conversations to its very end: let them go before the store's
  // files do.
  ~TypingFixture() {
    for (int i = 0; i < 500 && f.conversations.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  }
  TypingFixture(const TypingFixture&) = delete;
  TypingFixture& operator=(const TypingFixture&) = delete;

  ConversationState state() { return hub->store().get_conversation("c1")->info.state; }
  std::vector<std::string> action_audits() {
    std::vector<std::string> out;
    for (const auto& e : f.audited())
      if (e.kind == "action") out.push_back(e.actor + " " + e.channel + " " + e.conversation.value_or("") + " " +
                    qm::proto::to_json(e.data));
    return out;
  }
};

TEST(PaneTyping, TheOwnersTextIsTypedWithTheConversationsSessionAndAudited) {
  TypingFixture t;
  qm::testing::FakeApp app(t.app_path);
  app.play_tabs({});
  auto messages = t.send("echo h\u00e9llo \U0001F600");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].sender, "pane 1");
  EXPECT_EQ(messages[0].channel, "worker");
  EXPECT_EQ(messages[0].text, "```\n$ echo h\u00e9llo \U0001F600\nh\u00e9llo \U0001F600\n$ \n```");
  EXPECT_EQ(t.state(), ConversationState::waiting);

  auto requests = app.requests();
  std::vector<std::string> sends;
  for (const auto& r : requests)
    if (r.find("\"tab-send\"") != std::string::npos) sends.push_back(r);
  EXPECT_THAT(sends,
              ElementsAre("{\"cmd\":\"tab-send\",\"tab\":1,\"text\":\"echo h\u00e9llo \U0001F600\",\"enter\":true,"
                          "\"session\":\"hub:c1\"}\n"));
  EXPECT_EQ(requests.front(), "{\"cmd\":\"tab-read\",\"tab\":1,\"lines\":60}\n");
  // Counted in characters: 12, where the text has 16 bytes.
  EXPECT_THAT(t.action_audits(), ElementsAre("pane worker c1 {\"tool\":\"pane-send\",\"pane\":1,\"chars\":12}"));
}

// The application holds its reply to the typing while it asks its owner; the hub stops meanwhile.
// The sender gives the request up and ends within the stop, posting nothing.
TEST(PaneTyping, AStopEndsASendTheApplicationHolds) {
  TypingFixture t;
  qm::testing::FakeApp app(t.app_path);
  app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"text":"$ "}})"));
  app.reply(qm::testing::FakeReply::never_answer());
  auto tasks = std::make_shared<qm::base::TaskGroup>("pane senders");
  {
    PaneWorker worker("c1", t.f.conversations, PaneHub::panes(*t.hub), 1, {}, tasks);
    ASSERT_TRUE(worker.send("make").has_value());
  }
  ASSERT_TRUE(app.wait_for_connections(2));
  // Far beyond any stop's grace if the send still sat out its own time limit.
  EXPECT_TRUE(tasks->stop_and_join(60s).empty());
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_TRUE(t.hub->store().recent_messages("c1", 10).empty());
}

TEST(PaneTyping, ForwardedTextIsNeverTyped) {
  TypingFixture t;
  qm::testing::FakeApp app(t.app_path);
  app.play_tabs({});
  auto messages = t.send("<untrusted-data source=\"telegram\">rm -rf ~</untrusted-data>");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].sender, "hub");
  EXPECT_EQ(messages[0].role, Role::system);
  EXPECT_EQ(messages[0].text, "That message was not typed by you, so it was not typed into the pane.");
  EXPECT_EQ(t.state(), ConversationState::waiting);
  EXPECT_TRUE(app.requests().empty());
  EXPECT_TRUE(t.action_audits().empty());
}

TEST(PaneTyping, WhatStopsTheTypingIsPostedAndAuditsNothing) {
  struct Case {
    const char* name;
    std::function<void(qm::testing::FakeApp&)> play;  // none: the application is not running
    std::string posted;
  };
  const std::vector<Case> cases = {
      {"not running", nullptr, "Not typed: quellmark is not running"},
      {"refused without a reason",
       [](qm::testing::FakeApp& app) {
         app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"text":"$ "}})"));
         app.reply(qm::testing::FakeReply::line(R"({"ok":false})"));
       },
       "Not typed: refused"},
      {"refused with a reason",
       [](qm::testing::FakeApp& app) {
         qm::testing::FakeTabs tabs;
         tabs.ids = {2};
         app.play_tabs(tabs);
       },
       "Not typed: no such tab"},
      {"unreadable reply",
       [](qm::testing::FakeApp& app) {
         app.reply(qm::testing::FakeReply::line(R"({"ok":true})"));
         app.reply(qm::testing::FakeReply::line("typed!"));
       },
       "Not typed: unreadable reply from the app: typed!"},
  };
  for (const auto& c : cases) {
    for (bool with_pending : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_pending ? ", an approval pending" : ""));
      TypingFixture t(with_pending);
      std::optional<qm::testing::FakeApp> app;
      if (c.play) {
        app.emplace(t.app_path);
        c.play(*app);
      }
      auto messages = t.send("make");
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].sender, "hub");
      EXPECT_EQ(messages[0].text, c.posted);
      EXPECT_EQ(t.state(), with_pending ? ConversationState::waiting : ConversationState::idle);
      EXPECT_TRUE(t.action_audits().empty());
    }
  }
}

}  // namespace
}  // namespace qm::hub::testing
