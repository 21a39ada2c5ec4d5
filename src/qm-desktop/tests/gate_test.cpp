// The gate against a fake terminal application on a real Unix socket: every outcome of the
// question, its exact bytes, the emergency stop, and the questions that must never connect.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_app.hpp"
#include "qm-desktop/gate.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using proto::ActionClass;
using proto::AgentMode;
using qm::testing::FakeApp;
using qm::testing::FakeReply;

// Builds the standard question: session "s-1", a click with its summary, no sensitive reason, not
// read-only, and the given class, which is input by default.
GateQuestion question(ActionClass c = ActionClass::input) {
  return GateQuestion{"s-1", "click", "click at (10, 20) on \"OK\"", std::nullopt, false, c};
}

// Produces one line per reply so each case compares a single string. The mode word comes from
// kAgentModeWords indexed by the enum. "-" stands for an absent mode or reason, and " asked"
// appears only when the reply says so.
std::string describe(const GateReply& r) {
  std::string mode = r.mode ? std::string(proto::kAgentModeWords[static_cast<int>(*r.mode)]) : "-";
  return std::string(r.allow ? "allow" : "deny") + (r.asked ? " asked" : "") + " mode=" + mode +
         " reason=" + r.reason.value_or("-");
}

// Each test gets its own temporary runtime directory. Members are built in declaration order, so
// run must stay first: sock, estop and the gate are all derived from its path.
class GateTest : public ::testing::Test {
 protected:
  qm::testing::TempDir run;  // the runtime directory: private, like the real one
  std::string sock = run / "quellmark.sock";
  std::string estop = run / "quellmark-estop";
  ControlGate gate{sock, estop, 5s};
};

TEST_F(GateTest, OutcomesOfTheQuestion) {
  // The prefix shared by every reply whose data cannot be read as a gate reply; the parser's own
  // message is appended to it.
  const std::string cannot_read = "deny mode=- reason=the shell's answer could not be read (";
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  };
  // Every unreadable or refused answer denies with no mode. An ok:false reply gives the shell's
  // error, which is empty when the reply has none. Data may be an object, where unknown keys are
  // ignored and mode is a word or a one-key map. It may also be an array of three or four values
  // in the order allow, reason, mode, asked; two or five values fail.
  const Case cases[] = {
      {"close without reply", FakeReply::silent_close(),
       "deny mode=- reason=cannot ask Quellmark (unreadable reply from the app: ); nothing is done"},
      {"junk", FakeReply::line("hello"),
       "deny mode=- reason=cannot ask Quellmark (unreadable reply from the app: hello); nothing is done"},
      {"refused without error", FakeReply::line(R"({"ok":false})"), "deny mode=- reason=the shell refused the question: "},
      {"refused with error", FakeReply::line(R"({"ok":false,"error":"busy"})"),
       "deny mode=- reason=the shell refused the question: busy"},
      {"no data", FakeReply::line(R"({"ok":true})"),
       cannot_read + "invalid type: unit value, expected struct GateReply); nothing is done"},
      {"null data", FakeReply::line(R"({"ok":true,"data":null})"),
       cannot_read + "invalid type: unit value, expected struct GateReply); nothing is done"},
      {"missing mode", FakeReply::line(R"({"ok":true,"data":{"allow":true}})"),
       cannot_read + "missing field `mode`); nothing is done"},
      {"mode null", FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":null}})"),
       cannot_read + "invalid type: unit value, expected string or map); nothing is done"},
      {"unknown mode", FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"yolo"}})"),
       cannot_read + "unknown variant `yolo`, expected one of `watch`, `ask`, `trusted`); nothing is done"},
      {"allow not a boolean", FakeReply::line(R"({"ok":true,"data":{"allow":"yes","mode":"ask"}})"),
       cannot_read + "invalid type: string \"yes\", expected a boolean); nothing is done"},
      {"asked null", FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"ask","asked":null}})"),
       cannot_read + "invalid type: unit value, expected a boolean); nothing is done"},
      {"a number", FakeReply::line(R"({"ok":true,"data":7})"),
       cannot_read + "invalid type: integer `7`, expected struct GateReply); nothing is done"},
      {"allowed by the mode", FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"ask"}})"),
       "allow mode=ask reason=-"},
      {"object form, everything, extra keys ignored",
       FakeReply::line(R"({"ok":true,"data":{"id":4,"allow":false,"reason":"no","mode":"watch","asked":true,"x":[1]}})"),
       "deny asked mode=watch reason=no"},
      {"reason null", FakeReply::line(R"({"ok":true,"data":{"allow":true,"reason":null,"mode":"trusted"}})"),
       "allow mode=trusted reason=-"},
      {"mode as a one-key map", FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":{"trusted":null}}})"),
       "allow mode=trusted reason=-"},
      {"array form of three", FakeReply::line(R"({"ok":true,"data":[true,null,"ask"]})"), "allow mode=ask reason=-"},
      {"array form of four", FakeReply::line(R"({"ok":true,"data":[true,"fine","ask",true]})"),
       "allow asked mode=ask reason=fine"},
      {"array of two", FakeReply::line(R"({"ok":true,"data":[true,null]})"),
       cannot_read + "invalid length 2, expected struct GateReply with 4 elements); nothing is done"},
      {"array of five", FakeReply::line(R"({"ok":true,"data":[true,null,"ask",false,1]})"),
       cannot_read + "invalid length 5, expected fewer elements in array); nothing is done"},
  };
  // Replies are queued in case order before any question is asked, and each ask opens its own
  // connection, so the n-th ask meets the n-th reply. The counts below confirm one connection and
  // one request per case.
  FakeApp app(sock);
  for (const Case& c : cases) app.reply(c.reply);
  std::size_t n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(describe(gate.ask(question())), c.expected) << c.name;
    ++n;
  }
  EXPECT_TRUE(app.wait_for_connections(n));
  EXPECT_EQ(app.requests().size(), n);
}

// Each question is one JSON line ending in a newline. Keys come in the order cmd, session, tool,
// class, summary, sensitive, read_only. The class is a lowercase word, inner quotes are escaped,
// and "sensitive" appears only when a reason is set.
TEST_F(GateTest, QuestionBytesAndKeyOrder) {
  FakeApp app(sock);
  app.reply(FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"ask"}})"));
  app.reply(FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"ask"}})"));
  gate.ask(question(ActionClass::command));
  GateQuestion sensitive{"pid-9", "type_text", "type \"rm -rf\"", "deletes or overwrites data", true,
                         ActionClass::system};
  gate.ask(sensitive);
  ASSERT_TRUE(app.wait_for_connections(2));
  EXPECT_EQ(app.requests(),
            (std::vector<std::string>{
                R"({"cmd":"agent-gate","session":"s-1","tool":"click","class":"command","summary":"click at (10, 20) on \"OK\"","read_only":false})"
                "\n",
                R"({"cmd":"agent-gate","session":"pid-9","tool":"type_text","class":"system","summary":"type \"rm -rf\"","sensitive":"deletes or overwrites data","read_only":true})"
                "\n"}));
}

// With nothing to connect to, the reply is a plain denial with kAppNotRunning, no mode, and not
// asked.
TEST_F(GateTest, NotRunning) {
  // No socket at all.
  EXPECT_EQ(gate.ask(question()), (GateReply{false, std::string(kAppNotRunning), std::nullopt, false}));
  // A socket file that nobody listens on.
  qm::testing::make_stale_socket(sock);
  EXPECT_EQ(gate.ask(question()).reason, std::string(kAppNotRunning));
  // A runtime directory that does not exist.
  ControlGate nowhere(run / "gone/quellmark.sock", std::nullopt, 5s);
  EXPECT_EQ(nowhere.ask(question()).reason, std::string(kAppNotRunning));
}

// An observe question is allowed at once without connecting, even while the stop is on. A
// FixedGate returns its fixed reply for every other class but still allows observe. The empty
// request list shows that nothing reached the socket.
TEST_F(GateTest, LooksNeverConnect) {
  FakeApp app(sock);
  qm::testing::write_file(estop, "");  // even with the stop on
  EXPECT_EQ(gate.ask(question(ActionClass::observe)), (GateReply{true, std::nullopt, std::nullopt, false}));
  FixedGate fixed = FixedGate::allow_all();
  for (auto c : {ActionClass::observe, ActionClass::input, ActionClass::command, ActionClass::system}) {
    EXPECT_EQ(fixed.ask(question(c)), (GateReply{true, std::nullopt, std::nullopt, false}));
  }
  FixedGate no(GateReply{false, "fixed", AgentMode::watch, true});
  EXPECT_EQ(no.ask(question()), (GateReply{false, "fixed", AgentMode::watch, true}));
  EXPECT_EQ(no.ask(question(ActionClass::observe)), (GateReply{true, std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(app.requests().empty());
}

// The stop is on when its path exists, whether as a file or as a directory. The gate then denies
// with kEmergencyStopOn without asking.
TEST_F(GateTest, EmergencyStop) {
  FakeApp app(sock);
  const GateReply stopped{false, std::string(kEmergencyStopOn), std::nullopt, false};
  // A file, then a directory: both switch the stop on.
  qm::testing::write_file(estop, "");
  EXPECT_EQ(gate.ask(question()), stopped);
  ::unlink(estop.c_str());
  ASSERT_EQ(::mkdir(estop.c_str(), 0700), 0);
  EXPECT_EQ(gate.ask(question(ActionClass::system)), stopped);
  ::rmdir(estop.c_str());
  // Below a plain file the path cannot exist: the stop is off.
  qm::testing::write_file(run / "plain", "");
  // A path under a plain file cannot exist, and the stop path has been removed, so both read as
  // off.
  EXPECT_FALSE(emergency_stop_on(run / "plain/quellmark-estop"));
  EXPECT_FALSE(emergency_stop_on(estop));

  // A path this user cannot look at fails closed.
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  // The child runs as nobody against a root-owned 0700 directory it cannot search. It returns 2 if
  // the stop reads as off, 1 if the gate does not deny with the stop, and 0 when both fail closed.
  std::string locked = run / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  int code = qm::testing::run_as_nobody([&] {
    ControlGate g(sock, locked + "/quellmark-estop", 5s);
    if (!emergency_stop_on(locked + "/quellmark-estop")) return 2;
    return g.ask(question()) == stopped ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(GateTest, RuntimeDirectoryMustBePrivate) {
  FakeApp app(sock);
  // Only the final ask may connect, so this single queued reply must survive every refusal before
  // it.
  app.reply(FakeReply::line(R"({"ok":true,"data":{"allow":true,"mode":"trusted"}})"));
  const std::string not_private = "cannot ask Quellmark (the runtime directory is not private); nothing is done";
  // The gate refuses a directory open to others (0755), a symlink even when it points to a private
  // directory, and a directory owned by another user. Once the directory is back to 0700 and root
  // ownership, the gate allows in trusted mode.
  ASSERT_EQ(::chmod(run.path().c_str(), 0755), 0);
  EXPECT_EQ(gate.ask(question()).reason, not_private);
  ASSERT_EQ(::chmod(run.path().c_str(), 0700), 0);
  // A link to a private directory is not the directory.
  std::string link = run / "link";
  ASSERT_EQ(::symlink(run.path().c_str(), link.c_str()), 0);
  ControlGate via_link(link + "/quellmark.sock", std::nullopt, 5s);
  EXPECT_EQ(via_link.ask(question()).reason, not_private);
  EXPECT_TRUE(app.requests().empty());
  // Owned by another user.
  ASSERT_EQ(::chown(run.path().c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  EXPECT_EQ(gate.ask(question()).reason, not_private);
  ASSERT_EQ(::chown(run.path().c_str(), 0, 0), 0);
  EXPECT_EQ(gate.ask(question()), (GateReply{true, std::nullopt, AgentMode::trusted, false}));
}

TEST_F(GateTest, AnswerFromAnotherUserIsRefusedUnasked) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test serves as uid 65534 and needs root";
  // The other user may place its socket only while the directory is open to it.
  ASSERT_EQ(::chmod(run.path().c_str(), 0777), 0);
  // The directory is open only long enough for the nobody child to place its socket and is then
  // private again. The refusal below therefore comes from the server's uid, which the reason names
  // along with the socket path.
  pid_t other = qm::testing::serve_once_as(qm::testing::kNobody, sock, R"({"ok":true,"data":[true,null,"trusted"]})");
  ASSERT_EQ(::chmod(run.path().c_str(), 0700), 0);
  GateReply r = gate.ask(question());
  EXPECT_FALSE(r.allow);
  EXPECT_EQ(r.reason, "cannot ask Quellmark (control socket: refusing the server at " + sock +
                          ": it runs as uid 65534, not as this user); nothing is done");
  EXPECT_EQ(qm::testing::reap_child(other), 0);  // the question was never written
}

}  // namespace
}  // namespace qm::desktop
