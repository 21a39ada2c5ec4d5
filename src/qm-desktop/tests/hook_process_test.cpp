// `qm-desktop hook` as the real program: the snapshot from a fake terminal application that
// answers, hangs, refuses or is absent; the tools file; the pane events sent to the hub socket.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_process.hpp"
#include "fake_app.hpp"
#include "qm-desktop/hook.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeApp;
using qm::testing::FakeReply;
using testing::Finished;
using testing::run_desktop;

// The exact single line the hook must send to the application to read its state, null fields
// included.
constexpr std::string_view kAgentModeRequest = R"({"cmd":"agent-mode","mode":null,"minutes":null,"session":null})"
                                               "\n";

// Builds an ok snapshot with the given mode. extra is spliced in before "estop" and must end in a
// comma, so snapshot("watch") gives {"ok":true,"data":{"mode":"watch","estop":false,...}}.
std::string snapshot(std::string_view mode, std::string_view extra = "") {
  return R"({"ok":true,"data":{"mode":")" + std::string(mode) + R"(",)" + std::string(extra) +
         R"("estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0}})";
}

// The hook's expected standard output: one PreToolUse decision line ending in a newline. The
// reason is inserted unescaped, so it must hold no quote.
std::string decision(std::string_view word, std::string_view reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")" + std::string(word) +
         R"(","permissionDecisionReason":")" + std::string(reason) + "\"}}\n";
}

// A Bash command that creates a file, the change each mode is judged on; kAskChange is the
// fallback answer for it.
const std::string kTouch = R"({"tool_name":"Bash","tool_input":{"command":"touch notes.txt"}})";
const std::string kAskChange = decision("ask", "Ask mode: the person says yes first.");

// SetUp makes the runtime directory private before any fake application binds inside it. hook()
// runs the real program with the home directory and records the wall time in took for the timing
// checks.
class HookProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(run.c_str(), 0700), 0); }
  Finished hook(const std::string& event, const std::string& input, std::vector<std::string> env = {}) {
    auto started = std::chrono::steady_clock::now();
    Finished f = run_desktop({"hook", event}, input, home.path(), env);
    took = std::chrono::steady_clock::now() - started;
    return f;
  }
  qm::testing::TempDir home;
  std::string run = home / "run";
  std::string app_sock = run + "/quellmark.sock";
  std::string hub_sock = run + "/quellmark-hub.sock";
  std::chrono::steady_clock::duration took{};
};

// Only a trusted snapshot whose session matches QM_SESSION_ID (s-7) allows. A trusted snapshot for
// s-8, a refusal, an unknown mode or junk all fall back to ask. Each case opens a fresh
// application and expects exactly one mode request.
TEST_F(HookProcess, TheApplicationsModeDecides) {
  struct Case {
    FakeReply reply;
    std::string expected;
  } cases[] = {
      {FakeReply::line(snapshot("watch")),
       decision("deny", "Watch mode: the agent may only look, and this command could change something. The person "
                        "can switch the mode in the Quellmark overlay.")},
      {FakeReply::line(snapshot("ask")), kAskChange},
      {FakeReply::line(snapshot("trusted", R"("trusted_secs_left":60,"trusted_session":"s-7",)")),
       decision("allow", "Trusted mode: a task the person handed over for a while.")},
      {FakeReply::line(snapshot("trusted", R"("trusted_secs_left":60,"trusted_session":"s-8",)")), kAskChange},
      {FakeReply::refuse("no"), kAskChange},
      {FakeReply::line("{\"ok\":true,\"data\":{\"mode\":\"sideways\"}}"), kAskChange},
      {FakeReply::raw("junk\n"), kAskChange},
  };
  for (auto& c : cases) {
    FakeApp app(app_sock);
    app.reply(c.reply);
    Finished f = hook("pre-tool-use", kTouch, {"QM_SESSION_ID=s-7"});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, c.expected);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(app.requests(), std::vector<std::string>{std::string(kAgentModeRequest)});
  }
}

// Trusted mode lets plain changes through, but not code whose effect the command does not show or
// a program started elsewhere: those are put to the person, as the hub puts them to the owner.
TEST_F(HookProcess, TrustedModeStillAsksForOpaqueCodeAndProgramsStartedElsewhere) {
  // The three possible answers here: an ask naming opaque code, an ask naming a program started
  // elsewhere, and the plain trusted allow.
  const std::string opaque = decision(
      "ask",
      "Trusted mode still asks: this command runs a script file or a database client, whose effect cannot be read "
      "from the command.");
  const std::string outside =
      decision("ask", "Trusted mode still asks: this command starts a program outside this conversation.");
  const std::string allowed = decision("allow", "Trusted mode: a task the person handed over for a while.");
  struct Case {
    std::string command;
    std::string expected;
  } cases[] = {
      {"python3 -c 'import os'", opaque},
      {R"(sh -c \"node -e 'process.exit()'\")", opaque},
      {"LD_PRELOAD=/tmp/x.so ls", opaque},
      {"systemd-run --user make", outside},
      {"tmux new -d make", outside},
      {"touch notes.txt", allowed},
      {"python3 -c 'print(1)'", allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FakeApp app(app_sock);
    app.reply(FakeReply::line(snapshot("trusted", R"("trusted_secs_left":60,"trusted_session":"s-7",)")));
    // Commands are spliced raw into the JSON input, which is why the sh -c row writes its inner
    // quotes as JSON escapes.
    Finished f = hook("pre-tool-use", R"({"tool_name":"Bash","tool_input":{"command":")" + c.command + R"("}})",
                      {"QM_SESSION_ID=s-7"});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, c.expected);
    EXPECT_EQ(f.err, "");
  }
}

// An application that never answers is given up on between 1.4 s and 1.5 s plus kLateness, and the
// hook then answers as in ask mode.
TEST_F(HookProcess, AHangingOrAbsentApplicationMeansAskMode) {
  {
    FakeApp app(app_sock);
    app.reply(FakeReply::never_answer());
    Finished f = hook("pre-tool-use", kTouch);
    EXPECT_EQ(f.out, kAskChange);
    EXPECT_EQ(f.status, 0);
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 1500ms + qm::testing::kLateness);
  }
  // With the application gone, a read-only command is still allowed.
  Finished f = hook("pre-tool-use", R"({"tool_name":"Bash","tool_input":{"command":"ls"}})");
  EXPECT_EQ(f.out, decision("allow", "A read-only command."));
  EXPECT_EQ(f.status, 0);
  // Input that is no JSON, and a tool the hook does not judge: nothing at all.
  for (const char* input : {"not json", R"({"tool_name":"Read"})", ""}) {
    f = hook("pre-tool-use", input);
    EXPECT_EQ(f.out, "") << input;
    EXPECT_EQ(f.err, "") << input;
    EXPECT_EQ(f.status, 0) << input;
  }
}

// Only the tools layout fixture leaves the hook silent on this MCP call. A flat layout or a
// missing directory leaves the call denied in watch mode as a change.
TEST_F(HookProcess, TheToolsFileIsReadInItsToolsLayout) {
  const std::string fixtures = QM_TOOL_EFFECTS_FIXTURES;
  const std::string deny =
      decision("deny", "Watch mode: the agent may only look, and the Kelvane tool list_projects changes Kelvane's "
                       "data. The person can switch the mode in the Quellmark overlay.");
  const std::string call = R"({"tool_name":"mcp__kelvane-platform__list_projects"})";
  struct Case {
    std::string tools_dir;
    std::string expected;
  } cases[] = {{fixtures + "/tools_layout", ""}, {fixtures + "/flat_layout", deny}, {home / "missing", deny}};
  for (const auto& c : cases) {
    FakeApp app(app_sock);
    app.reply(FakeReply::line(snapshot("watch")));
    EXPECT_EQ(hook("pre-tool-use", call, {"KELVANE_TOOLS_DIR=" + c.tools_dir}).out, c.expected) << c.tools_dir;
  }
}

TEST_F(HookProcess, TheEmergencyStopDenies) {
  const std::string stopped = decision(
      "deny", "Quellmark's emergency stop is on; nothing is done until the person lifts it (quellmark --agent resume).");
  // The stop file denies a change without asking the application, while a tool the hook does not
  // judge stays silent.
  qm::testing::write_file(run + "/quellmark-estop", "");
  EXPECT_EQ(hook("pre-tool-use", kTouch).out, stopped);
  EXPECT_EQ(hook("pre-tool-use", R"({"tool_name":"Read"})").out, "");
  ::unlink((run + "/quellmark-estop").c_str());
  {
    FakeApp app(app_sock);
    // The second snapshot turns "estop":false, which is 13 characters long, into "estop":true. The
    // application's own stop then denies even in trusted mode.
    app.reply(FakeReply::line(snapshot("trusted", R"("trusted_secs_left":60,)").replace(
        snapshot("trusted", R"("trusted_secs_left":60,)").find("\"estop\":false"), 13, "\"estop\":true")));
    EXPECT_EQ(hook("pre-tool-use", kTouch).out, stopped);
  }

  // A stop file this user cannot look at counts as on.
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  // Runs the hook in-process as nobody, with only the runtime path set and an environment that
  // returns nothing. The root-owned 0700 directory hides the stop file, which must then count as
  // on.
  config::Paths paths;
  paths.runtime = run;  // 0700, owned by root
  int code = qm::testing::run_as_nobody([&] {
    auto env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    return run_hook_event("pre-tool-use", kTouch, paths, env) == stopped ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// Notification and stop are each sent to the hub as one pane-event line, with the session taken
// from QM_SESSION_ID. A non-string message, and any stop input even when it is not JSON, give a
// null message. The hook prints nothing.
TEST_F(HookProcess, NotificationAndStopGoToTheHubAsPaneEvents) {
  struct Case {
    std::string event, input, request;
  } cases[] = {
      {"notification", R"({"message":"Claude needs your permission"})",
       R"({"cmd":"pane-event","session":"s-7","kind":"notification","message":"Claude needs your permission"})"},
      {"notification", R"({"message":5})", R"({"cmd":"pane-event","session":"s-7","kind":"notification","message":null})"},
      {"stop", "not json", R"({"cmd":"pane-event","session":"s-7","kind":"stop","message":null})"},
  };
  for (const auto& c : cases) {
    FakeApp hub(hub_sock);
    hub.reply(FakeReply::line(R"({"ok":true})"));
    Finished f = hook(c.event, c.input, {"QM_SESSION_ID=s-7"});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(hub.requests(), std::vector<std::string>{c.request + "\n"});
  }
  // Without a session the text is empty.
  {
    FakeApp hub(hub_sock);
    hub.reply(FakeReply::line(R"({"ok":true})"));
    hook("stop", "{}");
    EXPECT_EQ(hub.requests(), std::vector<std::string>{R"({"cmd":"pane-event","session":"","kind":"stop","message":null})"
                                                       "\n"});
  }
}

// With no hub, the hook ends within kLateness. A hub that never answers is waited on for 700 to
// 800 ms plus kLateness. Both end with status 0 and no output.
TEST_F(HookProcess, NoHubOrAHangingOneEndsQuietlyWithinTheLimit) {
  // The bounds leave room for starting a sanitizer build on a busy machine.
  Finished f = hook("notification", R"({"message":"hi"})");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out + f.err, "");
  EXPECT_LT(took, qm::testing::kLateness);
  FakeApp hub(hub_sock);
  hub.reply(FakeReply::never_answer());
  f = hook("stop", "{}");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out + f.err, "");
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 800ms + qm::testing::kLateness);
}

}  // namespace
}  // namespace qm::desktop
