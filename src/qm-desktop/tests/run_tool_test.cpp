// A tool call from end to end: the verdicts with a fixed gate, a scripted one and the fake
// terminal application on its socket; the second question and the guard after a yes; the
// record of every call; a password never leaving the call.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json.hpp"
#include "server_fixture.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeApp;
using qm::testing::FakeReply;
using testing::FakeParts;
using testing::first_text;
using testing::args;
using testing::make_server;
using testing::ScriptedWindows;

// Answers from a script and remembers every question; a hook runs while "the person" answers.
class ScriptedGate final : public Gate {
 public:
  // Replies are served in order, and the last one repeats for every later question.
  explicit ScriptedGate(std::vector<GateReply> replies) : replies_(replies.begin(), replies.end()) {}
  // Records the question and takes the reply under the lock, then runs the hook outside it with
  // the question's number. A hook may therefore call questions() or change the fakes without
  // deadlocking. ask is const, hence the mutable members.
  GateReply ask(GateQuestion q) const override {
    std::function<void(std::size_t)> hook;
    GateReply reply;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      questions_.push_back(q);
      n = questions_.size();
      reply = replies_.front();
      // Keeping the last reply lets a one-reply script answer any number of questions.
      if (replies_.size() > 1) replies_.pop_front();
      hook = while_asked;
    }
    if (hook) hook(n);
    return reply;
  }
  std::vector<GateQuestion> questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }
  // Runs while the gate is waiting for its answer, so a test can change the screen between the
  // question and the action.
  std::function<void(std::size_t question)> while_asked;

 private:
  mutable std::mutex mu_;
  mutable std::deque<GateReply> replies_;
  mutable std::vector<GateQuestion> questions_;
};

// The records below show kYes's mode as ask and kNo's as trusted.
const GateReply kYes{true, std::nullopt, proto::AgentMode::ask, true};
const GateReply kNo{false, std::nullopt, proto::AgentMode::trusted, true};

// The records written so far, without their times.
std::vector<std::string> records(const ActionLog& log) {
  // Each line is parsed and its t field removed, so records compare without times. A line that
  // does not parse turns the whole result into a single marker.
  std::ifstream in(log.session_dir() + "/actions.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto v = proto::json_value_from_str(line);
    if (!v) return {"unreadable: " + line};
    v->as_object().erase("t");
    out.push_back(proto::to_json(*v));
  }
  return out;
}

class RunTool : public ::testing::Test {
 protected:
  // Each build is a new run with a new session, so its records start at 1.
  void build(std::shared_ptr<const Gate> gate, bool keep_typed_text = false) {
    // The previous server is destroyed before the new log is opened.
    server.reset();
    auto log = ActionLog::open(data / "sessions", "s-test-" + std::to_string(++runs_), keep_typed_text);
    ASSERT_TRUE(log) << log.error();
    // log_ is a plain pointer to the log that the next line moves into the server, so it is valid
    // only while that server lives.
    log_ = log->get();
    server = make_server(parts, ServeConfig{"s-test", run / "quellmark-estop"}, std::move(gate), std::move(*log));
  }
  std::vector<std::string> logged() const { return records(*log_); }

  qm::testing::TempDir data, run;
  FakeParts parts;
  std::unique_ptr<DesktopServer> server;
  ActionLog* log_ = nullptr;
  int runs_ = 0;
};

// A record's result field is the reply text cut to 240 by truncate_text.
std::string cut(const std::string& text) { return base::truncate_text(text, 240); }

// The ControlGate asks the fake application over its socket, and the three scripted replies answer
// the three input calls in order. The records name the verdicts: a refusal by policy when allow is
// false without asked, allowed after a yes, and refused by the person with the reason.
TEST_F(RunTool, VerdictsFromTheTerminalApplication) {
  FakeApp app(run / "quellmark.sock");
  app.reply(FakeReply::line(R"({"ok":true,"data":{"allow":false,"mode":"watch"}})"));
  app.reply(FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"ask","asked":true}})"));
  app.reply(FakeReply::line(R"({"ok":true,"data":{"allow":false,"reason":"no thanks","mode":"ask","asked":true}})"));
  build(std::make_shared<ControlGate>(run / "quellmark.sock", run / "quellmark-estop", 5s));

  // This is the tail every refusal ends with.
  const std::string rest = ". Do not retry the same action unchanged; tell the person what you wanted to do, or take another route.";
  ToolReply shot = server->run_tool("screenshot", args("{}"));
  EXPECT_FALSE(shot.is_error);
  EXPECT_TRUE(app.requests().empty());  // looking is never put to anyone

  ToolReply policy = server->run_tool("left_click", args("{}"));
  EXPECT_TRUE(policy.is_error);
  EXPECT_EQ(first_text(policy), "Not done: not allowed. Planned: left click at the pointer" + rest);
  ToolReply yes = server->run_tool("left_click", args(R"({"coordinate":[480,320]})"));
  EXPECT_FALSE(yes.is_error);
  EXPECT_EQ(first_text(yes), "OK");
  ToolReply no = server->run_tool("right_click", args("{}"));
  EXPECT_EQ(first_text(no),
            "Not done: no thanks. Planned: right click at the pointer on 'Dark style' (toggle button)" + rest);
  // Waits for the app's three connections before reading the requests it received.
  ASSERT_TRUE(app.wait_for_connections(3));
  const auto requests = app.requests();
  ASSERT_EQ(requests.size(), 3u);
  // starts_with leaves room for fields after read_only.
  EXPECT_TRUE(requests[0].starts_with(
      R"({"cmd":"agent-gate","session":"s-test","tool":"left_click","class":"input","summary":"left click at the pointer","read_only":false})"))
      << requests[0];
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                R"({"seq":1,"tool":"screenshot","input":{},"verdict":"not asked","ok":true,"result":"screenshot 1280x800","thumb":"0001.png"})",
                R"({"seq":2,"tool":"left_click","input":{},"verdict":"refused by the policy","reason":"not allowed","mode":"watch","ok":false,"result":")" +
                    cut(first_text(policy)) + "\"}",
                R"({"seq":3,"tool":"left_click","input":{"coordinate":[480,320]},"verdict":"allowed after a yes","mode":"ask","ok":true,"result":"OK"})",
                R"({"seq":4,"tool":"right_click","input":{},"verdict":"refused by the person","reason":"no thanks","mode":"ask","ok":false,"result":")" +
                    cut(first_text(no)) + "\"}",
            }));
  // The screenshot record names thumbnail 0001.png, and file_mode finds it under the session
  // directory.
  EXPECT_TRUE(qm::testing::file_mode(log_->session_dir() + "/thumbs/0001.png") >= 0);
}

// A plan that fails, here because of a capitalised direction, is recorded as not run, with the
// message as both reason and result. An input that fails after the gate allowed it is recorded as
// allowed and not ok.
TEST_F(RunTool, PlanningFailuresAndPerformFailuresAreRecorded) {
  build(std::make_shared<FixedGate>(FixedGate::allow_all()));
  EXPECT_EQ(first_text(server->run_tool("scroll", args(R"({"scroll_direction":"Up","scroll_amount":1})"))),
            R"(scroll_direction must be up, down, left or right, not "Up")");
  // set_fail_after(0) makes the fake input fail from its first call.
  parts.input->set_fail_after(0);
  ToolReply failed = server->run_tool("left_click", args("{}"));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(first_text(failed), "injected failure");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          R"({"seq":1,"tool":"scroll","input":{"scroll_direction":"Up","scroll_amount":1},"verdict":"not run","reason":"scroll_direction must be up, down, left or right, not \"Up\"","ok":false,"result":"scroll_direction must be up, down, left or right, not \"Up\""})",
                          R"({"seq":2,"tool":"left_click","input":{},"verdict":"allowed","ok":false,"result":"injected failure"})",
                      }));
}

// An estop file, even an empty one, stops input before it runs: the only input event is
// release_all. Screenshots still run.
TEST_F(RunTool, TheEmergencyStopHoldsEvenWhenTheGateSaysYes) {
  build(std::make_shared<FixedGate>(FixedGate::allow_all()));
  qm::testing::write_file(run / "quellmark-estop", "");
  EXPECT_EQ(first_text(server->run_tool("left_click", args("{}"))), "the emergency stop is on");
  EXPECT_EQ(parts.input->events(), (std::vector<std::string>{"release_all"}));
  EXPECT_FALSE(server->run_tool("screenshot", args("{}")).is_error);
}

// A server built without a log returns the same content: both parts of the screenshot and the
// speak reply. Only the logged server writes its two records.
TEST_F(RunTool, WithoutALogRepliesAreTheSame) {
  auto plain = make_server(parts);
  ToolReply without = plain->run_tool("screenshot", args("{}"));
  build(std::make_shared<FixedGate>(FixedGate::allow_all()));
  ToolReply with = server->run_tool("screenshot", args("{}"));
  ASSERT_EQ(without.content.size(), 2u);
  ASSERT_EQ(with.content.size(), 2u);
  EXPECT_EQ(without.content[0].data, with.content[0].data);
  EXPECT_EQ(without.content[1].data, with.content[1].data);
  EXPECT_EQ(first_text(plain->run_tool("qm_speak", args(R"({"text":"x"})"))),
            first_text(server->run_tool("qm_speak", args(R"({"text":"x"})"))));
  EXPECT_EQ(logged().size(), 2u);  // only the server with a log wrote anything
}

class AfterAYes : public RunTool {
 protected:
  // The gate answers yes and then no. The pointer starts over Dark style, which carries no note.
  void SetUp() override {
    gate = std::make_shared<ScriptedGate>(std::vector<GateReply>{kYes, kNo});
    build(gate);
    ASSERT_TRUE(parts.input->move_to(480, 320));  // over "Dark style": no note
  }
  // The cast gives hooks access to the fake tree's point override.
  std::shared_ptr<FakeAccessibility> tree() { return std::dynamic_pointer_cast<FakeAccessibility>(parts.a11y); }
  std::shared_ptr<ScriptedGate> gate;
};

// While the first question is open, the element under the pointer becomes Delete account. The
// server looks again after the yes, finds a note and asks a second time. That question gets kNo,
// so nothing is clicked, and the record says refused on the second question with kNo's mode.
TEST_F(AfterAYes, AChangedTargetIsAskedAgain) {
  gate->while_asked = [this](std::size_t) { tree()->set_point_override(ElementInfo{"push button", "Delete account"}); };
  ToolReply reply = server->run_tool("left_click", args("{}"));
  EXPECT_EQ(first_text(reply),
            "Not done: not allowed. What is under the pointer changed after the first yes. Planned: left click at the "
            "pointer on 'Dark style' (toggle button).");
  const auto questions = gate->questions();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].sensitive, std::nullopt);
  EXPECT_EQ(questions[1].summary,
            "left click at the pointer on 'Dark style' (toggle button) (what is there changed while this waited)");
  EXPECT_EQ(questions[1].sensitive, "deletes or overwrites data");
  EXPECT_EQ(questions[1].tool, "left_click");
  EXPECT_EQ(questions[1].action_class, proto::ActionClass::input);
  // Only the fixture's move reached the input.
  EXPECT_TRUE(parts.input->events() == std::vector<std::string>{"move 480 320"});
  EXPECT_EQ(logged().back(),
            R"({"seq":1,"tool":"left_click","input":{},"verdict":"refused on the second question","reason":"not allowed","mode":"trusted","ok":false,"result":"Not done: not allowed. What is under the pointer changed after the first yes. Planned: left click at the pointer on 'Dark style' (toggle button)."})");
}

TEST_F(AfterAYes, AnUnchangedOrAbsentNoteAsksNothingMore) {
  // The note of the plan stays the note after the yes.
  ASSERT_TRUE(parts.input->move_to(760, 616));
  EXPECT_EQ(first_text(server->run_tool("left_click", args("{}"))), "OK");
  // The note was already in the first question and did not change after the yes, so no second
  // question is asked.
  EXPECT_EQ(gate->questions().size(), 1u);
  EXPECT_EQ(gate->questions()[0].sensitive, "deletes or overwrites data");
  // The note goes away while the person answers: nothing to ask about.
  auto yes_only = std::make_shared<ScriptedGate>(std::vector<GateReply>{kYes});
  yes_only->while_asked = [this](std::size_t) { tree()->set_point_override(ElementInfo{"panel", ""}); };
  build(yes_only);
  // After a successful left_mouse_down, the server reports the left button as held.
  EXPECT_EQ(first_text(server->run_tool("left_mouse_down", args("{}"))), "OK");
  EXPECT_EQ(yes_only->questions().size(), 1u);
  EXPECT_TRUE(server->left_button_held());
  EXPECT_EQ(logged().back(),
            R"({"seq":1,"tool":"left_mouse_down","input":{},"verdict":"allowed after a yes","mode":"ask","ok":true,"result":"OK"})");
}

// During the yes the window list changes so that the application's own window has the focus. For
// both typing and window focus, the server looks again for about a second, then gives up without
// sending input.
TEST_F(AfterAYes, TheApplicationsWindowTakingTheFocusStopsTheCall) {
  auto windows = std::make_shared<ScriptedWindows>(std::vector<WindowInfo>{
      WindowInfo{"e1", "Editor", "gedit", "fake", {}, ScreenRect{0, 0, 100, 100}, true}});
  parts.windows = windows;
  auto yes_only = std::make_shared<ScriptedGate>(std::vector<GateReply>{kYes});
  yes_only->while_asked = [&](std::size_t) {
    windows->set_windows({testing::own_window(true), WindowInfo{"e1", "Quellmark", "quellmark", "fake", {}, {}, false}});
  };
  build(yes_only);
  for (auto [tool, json, planned] :
       {std::tuple{"type", R"({"text":"hi"})", std::string("type \"hi\" (2 characters)")},
        std::tuple{"window_focus", R"({"id":"e1"})", std::string("bring window 'Editor' to the front")}}) {
    SCOPED_TRACE(tool);
    windows->set_windows({WindowInfo{"e1", "Editor", "gedit", "fake", {}, ScreenRect{0, 0, 100, 100}, true}});
    // The reply must take at least one second and not much more.
    const auto started = std::chrono::steady_clock::now();
    ToolReply reply = server->run_tool(tool, args(json));
    const auto took = std::chrono::steady_clock::now() - started;
    // Looked again for a second, then given up.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1000ms + qm::testing::kLateness);
    const std::string text = first_text(reply);
    EXPECT_TRUE(text.starts_with("Not done: ")) << text;
    EXPECT_TRUE(text.ends_with(". Planned: " + planned + ".")) << text;
    EXPECT_NE(text.find("Quellmark's own"), std::string::npos) << text;
    EXPECT_NE(logged().back().find(R"("verdict":"not run","reason":")"), std::string::npos) << logged().back();
    EXPECT_NE(logged().back().find(R"("mode":"ask")"), std::string::npos);
  }
  // Neither call sent any input beyond the fixture's move.
  EXPECT_EQ(parts.input->events(), (std::vector<std::string>{"move 480 320"}));

  // A window list that fails after the yes only means nothing is known: the call goes on.
  windows->set_windows({WindowInfo{"e1", "Editor", "gedit", "fake", {}, ScreenRect{0, 0, 100, 100}, true}});
  // The list fails only once the question is open: the failure is cleared just before the call,
  // and the hook sets it during the ask.
  yes_only->while_asked = [&](std::size_t) { windows->set_failure("no window manager"); };
  windows->set_failure(std::nullopt);
  EXPECT_EQ(first_text(server->run_tool("type", args(R"({"text":"hi"})"))), "OK");
  // Each typed character is one input event.
  EXPECT_EQ(parts.input->events(), (std::vector<std::string>{"move 480 320", "char h", "char i"}));
}

class Password : public RunTool {
 protected:
  // Replaces the accessibility part with a copy of the fake tree whose focused element is the one
  // given. A non-zero delay wraps it in a slow backend.
  void focus(std::optional<ElementInfo> element, std::chrono::milliseconds delay = {}) {
    std::shared_ptr<AccessibilityBackend> a11y =
        std::make_shared<FakeAccessibility>(*fake_tree()->tree(TreeQuery{}), std::move(element));
    if (delay > 0ms) a11y = std::make_shared<testing::SlowAccessibility>(a11y, delay);
    parts.a11y = a11y;
  }
  // A single yes, repeated for every question.
  std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>(std::vector<GateReply>{kYes});
};

// For both settings of keep_typed_text, text typed into a password field never reaches the
// question's summary or the record. With keep on, the record shows one bullet per byte, and it
// always shows the count.
TEST_F(Password, NeverLeavesTheCall) {
  const std::string secret = "hunter2\nrm -rf ~/x";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    focus(ElementInfo{"password text", "Password"});
    build(gate, keep);
    ToolReply reply = server->run_tool("type", args(R"({"text":"hunter2\nrm -rf ~/x"})"));
    EXPECT_EQ(first_text(reply), "OK");
    const auto question = gate->questions().back();
    EXPECT_EQ(question.summary.find("hunter2"), std::string::npos) << question.summary;
    EXPECT_EQ(question.sensitive, "deletes or overwrites data");
    const std::string bullets = [&] {
      std::string b;
      for (std::size_t i = 0; i < secret.size(); ++i) b += "\u2022";
      return b;
    }();
    // chars is 18, the size of secret: seven characters of hunter2, the newline and the ten
    // characters of rm -rf ~/x.
    EXPECT_EQ(logged().back(), std::string(R"({"seq":1,"tool":"type","input":{)") +
                                   (keep ? R"("text":")" + bullets + R"(",)" : "") +
                                   R"("chars":18},"verdict":"allowed after a yes","mode":"ask","ok":true,"result":"OK"})");
    // One input event per byte; the secret is ASCII, so bytes and characters coincide.
    EXPECT_EQ(parts.input->events().size(), secret.size());  // typed all the same
    // Fresh fakes for the second round, so the event count starts from zero.
    parts = FakeParts{};
  }
}

// An ordinary text field keeps the typed text when asked to. A focus query that takes 2 s marks
// the plan focus_unknown, and the text is left out, with only its count of 6 recorded.
TEST_F(Password, KeptTypedTextOnlyWhereTheFieldIsKnown) {
  focus(ElementInfo{"text", "Name"});
  build(gate, true);
  server->run_tool("type", args(R"({"text":"hello"})"));
  EXPECT_NE(logged().back().find(R"("input":{"text":"hello","chars":5})"), std::string::npos) << logged().back();

  // The focused element did not answer in time: it may have been a password field.
  focus(ElementInfo{"password text", "Password"}, 2s);
  build(gate, true);
  auto plan = server->plan("type", args(R"({"text":"secret"})"));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->focus_unknown);
  server->run_tool("type", args(R"({"text":"secret"})"));
  EXPECT_NE(logged().back().find(R"("input":{"chars":6})"), std::string::npos) << logged().back();
}

}  // namespace
}  // namespace qm::desktop
