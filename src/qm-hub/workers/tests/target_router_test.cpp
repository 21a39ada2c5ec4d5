// The target router: which worker each target kind gets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_gateway.hpp"
#include "pane_fixture.hpp"
#include "recording_sink.hpp"
#include "qm-base/expected.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/workers/target_router.hpp"
#include "test_support.hpp"

namespace qm::hub::testing {
namespace {

using qm::proto::TargetKind;

// Accepts every send and ignores stop and close. Tests use it only to check pointer identity.
struct NullWorker final : Worker {
  qm::base::Result<void> send(const std::string&) override { return {}; }
  void stop() override {}
  void close() override {}
};

// Gives `result` and remembers what it was asked with.
struct StubLauncher final : Launcher {
  // Returned unchanged by every launch. The sink and conversation arguments are overwritten on
  // each call, so only the last call is remembered.
  qm::base::Result<std::shared_ptr<Worker>> result;
  std::shared_ptr<ConversationSink> sink;
  std::optional<StoredConversation> asked;
  qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> given,
                                                   const StoredConversation& conversation) override {
    sink = given;
    asked = conversation;
    return result;
  }
};

TEST(TargetRouter, APaneReferenceIsADecimalNumber) {
  // The router needs no hub: a worker reports to whatever sink it is given.
  auto hub = std::make_shared<RecordingSink>();
  // A null Claude launcher is enough here: pane targets never use it.
  TargetRouter router(nullptr);
  struct Case {
    std::optional<std::string> reference;
    std::optional<uint64_t> pane;  // none: "this conversation has no pane"
  };
  // Accepted are ASCII digits with at most one leading '+', up to 2^64-1. Signs other than '+',
  // whitespace, other characters, non-ASCII digits, overflow and a missing reference all give the
  // same error.
  const std::vector<Case> cases = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"-1", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"7 ", {}},
      {" 7", {}},
      {"7a", {}},
      {"++7", {}},
      {"\u0667", {}},  // an Arabic-Indic seven is not a digit here
      {"18446744073709551616", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference.value_or("(none)"));
    // Builds a stored conversation row from an id, a target kind and an optional reference.
    auto launched = router.launch(hub, PaneHub::conversation("c1", TargetKind::pane, c.reference));
    if (c.pane) {
      ASSERT_TRUE(launched.has_value()) << launched.error();
      // A successful pane launch must produce a PaneWorker carrying the parsed number and the
      // conversation id.
      auto* worker = dynamic_cast<PaneWorker*>(launched->get());
      ASSERT_NE(worker, nullptr);
      EXPECT_EQ(worker->pane(), *c.pane);
      EXPECT_EQ(worker->conversation(), "c1");
    } else {
      ASSERT_FALSE(launched.has_value());
      EXPECT_EQ(launched.error(), "this conversation has no pane");
    }
  }
}

TEST(TargetRouter, ClaudeGetsExactlyTheClaudeLaunchersAnswer) {
  // The router needs no hub: a worker reports to whatever sink it is given.
  auto hub = std::make_shared<RecordingSink>();
  auto claude = std::make_shared<StubLauncher>();
  TargetRouter router(claude);
  const auto row = PaneHub::conversation("c9", TargetKind::claude, "session-1");

  auto worker = std::make_shared<NullWorker>();
  // The router's result must be this exact object, and the launcher must have been given the same
  // sink and row.
  claude->result = std::shared_ptr<Worker>(worker);
  auto launched = router.launch(hub, row);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->get(), worker.get());
  EXPECT_EQ(claude->sink, hub);
  ASSERT_TRUE(claude->asked);
  EXPECT_EQ(claude->asked->info.id, "c9");
  EXPECT_EQ(claude->asked->info.target.reference, "session-1");

  // An error from the launcher also comes back with its text unchanged.
  claude->result = qm::base::unexpected(std::string("claude is not installed"));
  launched = router.launch(hub, row);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "claude is not installed");

  // Neither a pane nor a work order reaches the Claude launcher.
  claude->asked.reset();
  (void)router.launch(hub, PaneHub::conversation("c2", TargetKind::pane, "3"));
  (void)router.launch(hub, PaneHub::conversation("c3", TargetKind::ploverd, "run-1"));
  EXPECT_FALSE(claude->asked);
}

TEST(TargetRouter, WorkOrdersAreSwitchedOff) {
  // The router needs no hub: a worker reports to whatever sink it is given.
  auto hub = std::make_shared<RecordingSink>();
  // No gateway settings are given, so work orders are refused whether or not a run reference is
  // stored.
  TargetRouter router(std::make_shared<StubLauncher>());
  for (const auto& reference : {std::optional<std::string>(), std::optional<std::string>("run-1")}) {
    auto launched = router.launch(hub, PaneHub::conversation("c1", TargetKind::ploverd, reference));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "work orders are switched off (hub.ploverd.enabled)");
  }
  // A null Claude launcher turns a Claude target into an error rather than a launch.
  auto without_claude = TargetRouter(nullptr).launch(hub, PaneHub::conversation("c1", TargetKind::claude, {}));
  ASSERT_FALSE(without_claude.has_value());
  EXPECT_EQ(without_claude.error(), "this hub was built without the Claude Code launcher");
}

std::shared_ptr<const GatewaySettings> gateway_at(const std::string& url) {
  // The "t" given here reappears as the start of the work-order name "t c2" in the test below.
  return std::make_shared<const GatewaySettings>(GatewaySettings{url, "t"});
}

TEST(TargetRouter, AWorkOrderSubmitsIntoItsStoredRunOrStartsOne) {
  FakeGateway gateway;
  auto sink = std::make_shared<RecordingSink>();
  auto tasks = std::make_shared<qm::base::TaskGroup>("router test");
  // Arguments are the Claude launcher (none), the pane desk and sleep defaults, the group that
  // runs the workers' tasks, and the gateway to dial.
  TargetRouter router(nullptr, {}, {}, tasks, gateway_at(gateway.url()));

  // A stored reference makes the worker submit into that run without starting a new one.
  auto resumed = router.launch(sink, PaneHub::conversation("c1", TargetKind::ploverd, "run_7"));
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  ASSERT_TRUE(dynamic_cast<PloverdWorker*>(resumed->get()));
  ASSERT_TRUE((*resumed)->send("go on").has_value());
  auto submit = gateway.wait_call("submit");
  ASSERT_TRUE(submit);
  EXPECT_EQ(json(*submit->find("args")->find("id")), R"("run_7")");
  EXPECT_EQ(json(*submit->find("args")->find("content")), R"("go on")");
  // A zero wait only searches calls already received: no "new" may have arrived at all.
  EXPECT_FALSE(gateway.wait_call("new", 0ms));

  // Later waits start from this line count, so the earlier submit into run_7 cannot match them.
  std::size_t mark = gateway.lines().size();
  // Without a reference the first send starts a run. The fake gateway's first run is "run_1", and
  // the submit goes there.
  auto fresh = router.launch(sink, PaneHub::conversation("c2", TargetKind::ploverd, std::nullopt));
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  ASSERT_TRUE((*fresh)->send("begin").has_value());
  auto start = gateway.wait_call("new", 20s, mark);
  ASSERT_TRUE(start);
  EXPECT_EQ(json(*start->find("args")->find("name")), R"("t c2")");
  auto first = gateway.wait_call("submit", 20s, mark);
  ASSERT_TRUE(first);
  EXPECT_EQ(json(*first->find("args")->find("id")), R"("run_1")");

  (*resumed)->close();
  (*fresh)->close();
  // Both workers are closed first, so their tasks can end. An empty result from join within the
  // 20-second deadline is expected.
  EXPECT_TRUE(tasks->join(qm::base::Deadline::after(20s)).empty());
  // The run-naming report may or may not arrive before close, so either outcome is allowed.
  EXPECT_TRUE(sink->lines().empty() || sink->lines() == std::vector<std::string>{"run c2 run_1"});
}

TEST(TargetRouter, AWorkOrderWhoseConnectionCannotStartDoesNotLaunch) {
  auto tasks = std::make_shared<qm::base::TaskGroup>("stopped");
  // The group is stopped before the router gets it, so the worker's connection task cannot start.
  // Launch then fails with the EAGAIN text.
  tasks->request_stop();
  TargetRouter router(nullptr, {}, {}, tasks, gateway_at("ws://127.0.0.1:7480/ws"));
  auto launched = router.launch(std::make_shared<RecordingSink>(), PaneHub::conversation("c1", TargetKind::ploverd, {}));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), qm::base::os_error_text(EAGAIN));
}

// Through the conversations: a work order whose gateway went away carries on in the same run
// with the next message.
TEST(TargetRouter, TheMessageAfterTheGatewayClosedGoesIntoTheStoredRun) {
  FakeGateway gateway;
  PaneHub fixture;
  auto tasks = std::make_shared<qm::base::TaskGroup>("router test");
  auto router = std::make_shared<TargetRouter>(nullptr, PaneDesk{}, PaneSleep{}, tasks, gateway_at(gateway.url()));
  auto hub = fixture.make(nullptr, {}, router);
  // The row has no reference, so the first delivered message must start a run.
  ASSERT_TRUE(hub->store().insert_conversation(PaneHub::conversation("c1", TargetKind::ploverd, {})).has_value());
  const Caller desk{Caller::Desk{}};

  ASSERT_TRUE(fixture.conversations->deliver(desk, "c1", "check the shop", qm::proto::Trust::owner_typed, {}));
  ASSERT_TRUE(gateway.wait_call("new"));
  ASSERT_TRUE(gateway.wait_call("submit"));
  // The hub stores the new run's id on the conversation, and later launches resume from it.
  ASSERT_TRUE(eventually([&] { return hub->store().get_conversation("c1")->info.target.reference == "run_1"; }));

  // The fake gateway ends the connection from its side.
  gateway.command("close");
  // The worker's end is recorded (audited, then the state) after it left the map.
  ASSERT_TRUE(eventually([&] {
    return fixture.conversations->running_workers() == 0 &&
           hub->store().get_conversation("c1")->info.state == qm::proto::ConversationState::idle;
  }));

  // Only calls after this point count, so the first submit is not matched again.
  std::size_t mark = gateway.lines().size();
  ASSERT_TRUE(fixture.conversations->deliver(desk, "c1", "and the stock", qm::proto::Trust::owner_typed, {}));
  auto again = gateway.wait_call("submit", 20s, mark);
  ASSERT_TRUE(again);
  // The new worker is launched from the stored "run_1", so the message goes there and no "new" is
  // sent.
  EXPECT_EQ(json(*again->find("args")->find("id")), R"("run_1")");
  EXPECT_FALSE(gateway.wait_call("new", 0ms, mark));
  // Nothing about the gateway reached the conversation.
  for (const auto& m : hub->store().recent_messages("c1", 100)) EXPECT_NE(m.sender, "hub") << m.text;

  // Workers are taken out of the conversations before closing, so the task group can finish
  // without anything relaunching them.
  for (const auto& worker : fixture.conversations->take_all_workers()) worker->close();
  EXPECT_TRUE(tasks->join(qm::base::Deadline::after(20s)).empty());
}

// A work order started while its gateway is down keeps its task: once the gateway is back, the
// conversation's next message starts the run with the task and what was said meanwhile first.
TEST(TargetRouter, AnOrderStartedWhileTheGatewayIsDownIsSubmittedWithItsTaskWhenItIsBack) {
  // Holds a port that refuses connections until it is released; the fake gateway later binds that
  // same port.
  qm::testing::RefusingPort down;
  PaneHub fixture;
  auto tasks = std::make_shared<qm::base::TaskGroup>("router test");
  auto router = std::make_shared<TargetRouter>(nullptr, PaneDesk{}, PaneSleep{}, tasks,
                                               gateway_at(fmt::format("ws://127.0.0.1:{}/ws", down.port())));
  auto hub = fixture.make(nullptr, {}, router);
  const Caller desk{Caller::Desk{}};
  // Counts the hub's notices saying the service is unreachable, to tell each failed attempt apart.
  auto unreachable_notices = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& m : hub->store().recent_messages(id, 100))
      n += m.sender == "hub" && m.text.starts_with("The work-order service is not reachable: ");
    return n;
  };
  // Waits until no worker runs, the conversation is idle, and exactly `notices` refusals have been
  // posted.
  auto ended = [&](const std::string& id, std::size_t notices) {
    return eventually([&] {
      return fixture.conversations->running_workers() == 0 &&
             hub->store().get_conversation(id)->info.state == qm::proto::ConversationState::idle &&
             unreachable_notices(id) == notices;
    });
  };

  // Whether "/order" itself hears of the refusal depends on which comes first, the connection's
  // end or the message; either way the task is kept.
  (void)fixture.conversations->start_order(desk, "check the gutters", std::nullopt);
  auto listed = hub->store().list_conversations(false);
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed[0].info.id;
  // The first failed attempt gives one notice; the next message makes a second attempt and so a
  // second notice.
  ASSERT_TRUE(ended(id, 1));
  (void)fixture.conversations->deliver(desk, id, "and the drains", qm::proto::Trust::owner_typed, {});
  ASSERT_TRUE(ended(id, 2));
  // No run was ever started, so there is still no reference to resume.
  EXPECT_FALSE(hub->store().get_conversation(id)->info.target.reference);

  down.release();
  FakeGateway gateway({"--port", std::to_string(down.port())});
  // The router's settings still point at this port, so the next message reaches the new gateway.
  ASSERT_EQ(gateway.port(), down.port());
  ASSERT_TRUE(fixture.conversations->deliver(desk, id, "any news?", qm::proto::Trust::owner_typed, {}));
  std::size_t third = 0;
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l.find(R"("content":"any news?")") != std::string::npos; },
                                20s, 0, &third));
  std::vector<std::string> calls;
  // Only "IN " lines, the frames the gateway received, are parsed. Each becomes its op plus its
  // content, if any.
  for (std::size_t i = 0; i <= third; ++i) {
    const auto& line = gateway.lines()[i];
    if (!line.starts_with("IN ")) continue;
    auto frame = qm::proto::json_value_from_str(line.substr(3));
    if (!frame || !frame->find("op")) continue;
    const auto* args = frame->find("args");
    const auto* content = args ? args->find("content") : nullptr;
    calls.push_back(json(*frame->find("op")) + (content ? " " + json(*content) : ""));
    if (content) {
      // Every frame with content is a submit into "run_1", so all three messages land in the one
      // run.
      EXPECT_EQ(json(*args->find("id")), R"("run_1")");
    }
  }
  // The run is started once, then the kept task and the message from while it was down go first,
  // in order, before the new one.
  EXPECT_EQ(calls, (std::vector<std::string>{R"("new")", R"("submit" "check the gutters")",
                                             R"("submit" "and the drains")", R"("submit" "any news?")"}));
  // After the run starts, its id is stored on the conversation.
  ASSERT_TRUE(eventually([&] { return hub->store().get_conversation(id)->info.target.reference == "run_1"; }));

  for (const auto& worker : fixture.conversations->take_all_workers()) worker->close();
  EXPECT_TRUE(tasks->join(qm::base::Deadline::after(20s)).empty());
}

}  // namespace
}  // namespace qm::hub::testing
