// What a work order's events do in the hub, and its approval questions answered by the mode, the
// owner and the clock, over a connection to the stand-in gateway.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_gateway.hpp"
#include "pane_fixture.hpp"
#include "recording_sink.hpp"

namespace qm::hub::testing {
namespace {

using qm::proto::Value;

// A monotonic clock that the test sets.
struct SetClock {
  // The clock starts at a base of 1000000 ms. The atomic sits behind a shared pointer, so every
  // clock that `clock()` hands out reads the value that `at` stores later, from any thread.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1000000);
  MonotonicClock clock() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  // Sets the time as an absolute offset from the base, not a step. For example, at(1500) after
  // at(6000) makes the clock read 1001500 ms. Steps therefore give their times as "ms after the
  // start".
  void at(int64_t offset) const { ms->store(1000000 + offset); }
};

// Builds the fake's "event" command around one raw frame. `data` is spliced in as it stands, so it
// must already be valid JSON, and `agent` and `kind` must hold no quotes.
std::string event(const std::string& agent, const std::string& kind, const std::string& data) {
  return R"(event {"type":"event","agent":")" + agent + R"(","kind":")" + kind + R"(","data":)" + data + "}";
}

// The steps share one connection and one clock, so whether a text is posted depends on the times
// of the texts before it. The table shows this: a note at 1000 ms after one at 0 is dropped, while
// notes at 6000, 10500 and 15000 post. Run ends and errors post whatever the time.
TEST(PloverdEvents, TextsStatesAndStopsOfTheRun) {
  struct Step {
    int64_t at;  // ms after the start
    std::string command;
    std::vector<std::string> reported;
  };
  // The note is longer than a post may be. The expected post keeps 1499 characters and adds an
  // ellipsis.
  const std::string long_text(2000, 'z');
  const std::string assistant = "post c1 assistant owner-typed ploverd: ";
  const std::string system = "post c1 system owner-typed ploverd: ";
  const std::vector<Step> steps = {
      {0, "note first", {assistant + "first"}},
      // A second later: dropped, not kept.
      {1000, "announce second", {}},
      // The end of the run always shows, and the state follows.
      {1000, "run_end done", {assistant + "done", "turn ended c1"}},
      {1500, event("run_1", "run_end", R"({"text":""})"), {"turn ended c1"}},
      // An empty text is nothing, even with a summary beside it.
      {6000, event("run_1", "note", R"({"text":"","summary":"s"})"), {}},
      {6000, event("run_1", "note", R"({"summary":"from the summary","result":"r"})"), {assistant + "from the summary"}},
      {10500, event("run_1", "note", R"({"result":"from the result"})"), {assistant + "from the result"}},
      {15000, "note " + long_text, {assistant + std::string(1499, 'z') + "\u2026"}},
      {15000, "error",
       {R"(alert c1 {"source":"ploverd","kind":"error","text":"the work order stopped"})", system + "the work order stopped",
        "state c1 idle"}},
      {15000, event("run_1", "error", R"({"error":"from the error"})"),
       {R"(alert c1 {"source":"ploverd","kind":"error","text":"from the error"})", system + "from the error",
        "state c1 idle"}},
      {15000, "budget_stop the budget is spent",
       {R"(alert c1 {"source":"ploverd","kind":"budget_stop","text":"the budget is spent"})",
        system + "the budget is spent", "state c1 idle"}},
      {15000, "state paused", {}},
      // Other runs, and frames without a run, are none of this conversation's business.
      {30000, event("run_9", "note", R"({"text":"not ours"})"), {}},
      {30000, R"(event {"type":"event","kind":"note","data":{"text":"no run"}})", {}},
      {30000, event("run_1", "approval_asked", R"({"approval":{"tool":"shell"}})"), {}},
      {30000, event("run_1", "mystery", R"({"text":"what"})"), {}},
      {30000, "note ours", {assistant + "ours"}},
  };
  // The rig starts with run_1 already known, so run_1's events are this conversation's from the
  // first frame.
  FakeGateway gateway;
  auto sink = std::make_shared<RecordingSink>();
  SetClock clock;
  WorkOrderRig rig(sink, gateway.url(), "run_1", clock.clock());
  // Commands go out only once the fake has logged a completed hello. Before that, the loop would
  // not yet be reading frames.
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  // Counts the sink lines already checked, including the previous step's "state c1 working"
  // marker.
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command.substr(0, 120));
    // Set before the command, so the loop reads this time when it handles the step's frame.
    clock.at(step.at);
    gateway.command(step.command);
    // Frames are handled in order: once the "working" state shows, the step's effects have too.
    gateway.command("state working");
    // `lines.size() > seen` keeps this check from passing on the previous step's marker, which is
    // still the last line until new lines arrive.
    ASSERT_TRUE(eventually([&] {
      auto lines = sink->lines();
      return lines.size() > seen && lines.back() == "state c1 working";
    }));
    auto lines = sink->lines();
    // The step's own reports are the lines after the previous marker, without the new marker that
    // `end() - 1` leaves out. With nothing reported, the range is empty.
    std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end() - 1);
    EXPECT_EQ(got, step.reported);
    seen = lines.size();
  }
  // Closing the worker lets the loop thread end, and `ended` joins it within 20 s.
  rig.worker->close();
  EXPECT_TRUE(rig.ended());
}

// No run id is given, so the run is unknown. The note, the state and the approval must all leave
// the sink untouched.
TEST(PloverdEvents, EventsBeforeTheRunIsKnownAreIgnored) {
  FakeGateway gateway;
  auto sink = std::make_shared<RecordingSink>();
  WorkOrderRig rig(sink, gateway.url());
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  gateway.command("note too early");
  gateway.command("state working");
  gateway.command("approval ap1 shell ls");
  // Results are still read: this one shows that the events before it were handled.
  gateway.command("unknown-result mark");
  // Comparing the whole list proves that no "state c1 working" line was reported either. The empty
  // method name in the refusal comes from a result that matches no pending call.
  ASSERT_TRUE(eventually([&] { return !sink->lines().empty(); }));
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"post c1 system owner-typed hub: ploverd refused : mark"}));
  rig.worker->close();
  EXPECT_TRUE(rig.ended());
}

// A hub with one work-order conversation on run_1 in `mode`, its connection to the gateway
// reporting to the hub's conversations.
struct ApprovalRig {
  // Members are destroyed in reverse order. The rig and its tasks go first, then the gateway
  // process, then the hub, and last the fixture with its directory.
  PaneHub fixture;
  std::shared_ptr<Hub> hub;
  FakeGateway gateway;
  // Optional because the rig can only be built once `make` has set `fixture.conversations` and the
  // conversation row exists.
  std::optional<WorkOrderRig> rig;

  explicit ApprovalRig(qm::proto::AgentMode mode, std::optional<std::string> run = "run_1") {
    // No desk client: nothing is typed into a pane here.
    hub = fixture.make(nullptr);
    EXPECT_TRUE(hub->store()
                    .insert_conversation(PaneHub::conversation("c1", qm::proto::TargetKind::ploverd, run, mode))
                    .has_value());
    // The rig reports to the hub's conversations, not a recording sink, so questions and states go
    // through the hub's approvals and store.
    rig.emplace(fixture.conversations, gateway.url(), run);
    EXPECT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  }
  // The worker is closed before the rig's TaskGroup is destroyed, so its thread has ended by then.
  ~ApprovalRig() {
    if (rig) {
      rig->worker->close();
      EXPECT_TRUE(rig->ended());
    }
  }
  std::vector<qm::proto::ApprovalInfo> pending() { return hub->approvals().list(); }
  // Answers as an owner device holding every approval scope. It passes the hash read just before,
  // so the answer matches the question as it stands. It returns false for an unknown id, or when
  // `answer` yields anything but an ApprovalInfo.
  bool answer(const std::string& id, bool allow) {
    auto info = hub->approvals().get(id);
    if (!info) return false;
    Answerer owner{Answerer::Device{"dev_o", {"read", "chat", "approve", "approve-destructive"}, true}};
    auto answered = hub->approvals().answer(id, info->hash, allow, owner, hub->clock_ms());
    return std::holds_alternative<qm::proto::ApprovalInfo>(answered);
  }
};

// The args of an approve or reject call. `by` says who decided: "hub:device:<id>" for the owner,
// "hub:expired" for a question that ran out of time, and "hub:policy" for watch mode.
std::string answer_args(const std::string& id, const std::string& by) {
  return R"({"id":")" + id + R"(","by":")" + by + R"(","note":"answered through Quellmark's connector hub"})";
}

TEST(PloverdApprovals, TheOwnerAnswersAGatewayApprovalAsATierThreeQuestion) {
  ApprovalRig r(qm::proto::AgentMode::ask);
  r.gateway.command("approval ap1 shell rm -rf /tmp/x");
  r.gateway.command("approval ap1 shell rm -rf /tmp/x");
  r.gateway.command("approval ap2 browser pay the bill");
  ASSERT_TRUE(eventually([&] { return r.pending().size() >= 2; }));
  // Gives a late repeat of ap1 time to arrive before the count is taken as exact.
  r.gateway.settle(300ms);
  auto pending = r.pending();
  ASSERT_EQ(pending.size(), 2u);  // the repeated id was asked once
  const auto& first = pending[0];
  EXPECT_EQ(first.conversation, "c1");
  EXPECT_EQ(first.summary, "work order wants to: rm -rf /tmp/x");
  EXPECT_EQ(first.requester, "ploverd:run_1");
  EXPECT_EQ(first.evidence, "shell: rm -rf /tmp/x\nthe run asks");
  EXPECT_EQ(first.tier, 3);
  EXPECT_EQ(first.source, qm::proto::ApprovalSource::ploverd);
  // The hash is taken over the conversation, the source, the tier and the gateway's approval id,
  // tool and action. A changed action therefore gives a different hash.
  EXPECT_EQ(first.hash, approval_hash("c1", qm::proto::ApprovalSource::ploverd, 3,
                                      Value(qm::proto::Object{{"ploverd-approval", "ap1"},
                                                              {"tool", "shell"},
                                                              {"action", "rm -rf /tmp/x"}})));
  // An open question leaves the conversation waiting.
  EXPECT_EQ(r.hub->store().get_conversation("c1")->info.state, qm::proto::ConversationState::waiting);

  ASSERT_TRUE(r.answer(first.id, true));
  auto approve = r.gateway.wait_call("approve");
  ASSERT_TRUE(approve);
  EXPECT_EQ(json(*approve->find("args")), answer_args("ap1", "hub:device:dev_o"));
  ASSERT_TRUE(r.answer(pending[1].id, false));
  auto reject = r.gateway.wait_call("reject");
  ASSERT_TRUE(reject);
  EXPECT_EQ(json(*reject->find("args")), answer_args("ap2", "hub:device:dev_o"));

  // One that runs out of time.
  std::size_t mark = r.gateway.lines().size();
  // The earlier reject of ap2 is already in the log.
  r.gateway.command("approval ap3 shell reboot");
  ASSERT_TRUE(eventually([&] { return r.pending().size() == 1; }));
  (void)r.hub->approvals().expire_due(r.hub->clock_ms() + 24 * 3600 * 1000LL);
  // Searching from `mark` keeps the ap2 reject from matching again. Expiring at a day ahead makes
  // ap3 due, and the loop answers it as a reject.
  auto expired = r.gateway.wait_call("reject", 20s, mark);
  ASSERT_TRUE(expired);
  EXPECT_EQ(json(*expired->find("args")), answer_args("ap3", "hub:expired"));
}

// In watch mode no question is opened: the loop rejects at once with the policy as the answerer.
TEST(PloverdApprovals, WatchModeRefusesWithoutAsking) {
  ApprovalRig r(qm::proto::AgentMode::watch);
  r.gateway.command("approval ap9 shell rm -rf /");
  auto reject = r.gateway.wait_call("reject");
  ASSERT_TRUE(reject);
  EXPECT_EQ(json(*reject->find("args")), answer_args("ap9", "hub:policy"));
  EXPECT_TRUE(r.pending().empty());
}

// With no run stored, "start" makes the loop call new and then submit. The run that new names is
// written into the conversation's target reference. The subscription, taken before the send, must
// see no conversation.updated event for that write.
TEST(PloverdApprovals, TheRunIsStoredWithoutAnEvent) {
  ApprovalRig r(qm::proto::AgentMode::ask, std::nullopt);
  auto events = r.hub->events().subscribe();
  ASSERT_TRUE(r.rig->worker->send("start").has_value());
  ASSERT_TRUE(r.gateway.wait_call("submit"));
  EXPECT_EQ(r.hub->store().get_conversation("c1")->info.target.reference, "run_1");
  while (auto e = events.try_receive()) EXPECT_NE(e->kind, "conversation.updated");
}

}  // namespace
}  // namespace qm::hub::testing
