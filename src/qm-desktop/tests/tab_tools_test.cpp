// The tab tools against a fake terminal application on a real Unix socket: the exact command
// lines, the argument checks that send nothing, the reply mapping, and the peers they refuse.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_app.hpp"
#include "qm-desktop/tab_tools.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeApp;
using qm::testing::FakeReply;
using testing::args;
using testing::first_text;

// Each test gets its own runtime directory and a TabConnection to the socket inside it for the
// session "demo", the value every tab-send line carries in its "session" field.
class TabTools : public ::testing::Test {
 protected:
  qm::testing::TempDir run;  // the runtime directory: private, like the real one
  TabConnection tabs{run / "quellmark.sock", "demo"};

  // Parses the JSON text with args and runs the tool with a five-second limit; tests that need
  // another limit or another connection call call_qm_tool directly.
  proto::ToolReply call(const std::string& name, std::string_view json) {
    return call_qm_tool(tabs, name, args(json), 5s);
  }
};

// Every call gets the same {"ok":true} answer. The cases show the rules: unknown arguments are
// dropped, a non-string profile becomes null, a non-boolean enter becomes false, a lines value
// above the cap is clamped (50000 becomes 2000), zero is kept, and a negative, quoted or
// exponent-written lines becomes null. The twenty-digit tab is passed through unchanged.
TEST_F(TabTools, CommandLinesAsSent) {
  FakeApp app(tabs.socket);
  app.reply(FakeReply::line(R"({"ok":true})"));
  struct Case {
    const char* tool;
    const char* arguments;
    const char* sent;
  };
  const Case cases[] = {
      {"qm_list_tabs", R"({"ignored":1})", R"({"cmd":"tab-list"})"},
      {"qm_open_tab", "{}", R"({"cmd":"tab-open","profile":null})"},
      {"qm_open_tab", R"({"profile":7})", R"({"cmd":"tab-open","profile":null})"},
      {"qm_open_tab", R"({"profile":"claude"})", R"({"cmd":"tab-open","profile":"claude"})"},
      {"qm_send", R"({"tab":3,"text":"ls"})", R"({"cmd":"tab-send","tab":3,"text":"ls","enter":false,"session":"demo"})"},
      {"qm_send", R"({"tab":0,"text":"make\ntest","enter":true})",
       R"({"cmd":"tab-send","tab":0,"text":"make\ntest","enter":true,"session":"demo"})"},
      {"qm_send", R"({"tab":18446744073709551615,"text":"","enter":"yes"})",
       R"({"cmd":"tab-send","tab":18446744073709551615,"text":"","enter":false,"session":"demo"})"},
      {"qm_read_tab", R"({"tab":2})", R"({"cmd":"tab-read","tab":2,"lines":null})"},
      {"qm_read_tab", R"({"tab":2,"lines":50000})", R"({"cmd":"tab-read","tab":2,"lines":2000})"},
      {"qm_read_tab", R"({"tab":2,"lines":0})", R"({"cmd":"tab-read","tab":2,"lines":0})"},
      {"qm_read_tab", R"({"tab":2,"lines":-5})", R"({"cmd":"tab-read","tab":2,"lines":null})"},
      {"qm_read_tab", R"({"tab":2,"lines":"10"})", R"({"cmd":"tab-read","tab":2,"lines":null})"},
      {"qm_read_tab", R"({"tab":2,"lines":1e2})", R"({"cmd":"tab-read","tab":2,"lines":null})"},
  };
  // Each expected request is one JSON line ending in a newline, in the order the calls were made.
  std::vector<std::string> want;
  for (const Case& c : cases) {
    auto reply = call(c.tool, c.arguments);
    EXPECT_FALSE(reply.is_error) << c.tool << " " << c.arguments << ": " << first_text(reply);
    want.push_back(std::string(c.sent) + "\n");
  }
  // Waiting for one connection per case first makes sure the last request has been recorded before
  // the whole list is compared.
  ASSERT_TRUE(app.wait_for_connections(want.size()));
  EXPECT_EQ(app.requests(), want);
}

// The app stands ready to answer, so the empty request list at the end shows that each refusal
// happens before anything is sent. A tab must be a non-negative integer written without a fraction
// or exponent (3.0 is refused as well as 2.5), text must be a string, the arguments must be an
// object, and an unknown tool is refused with its own message.
TEST_F(TabTools, InvalidArgumentsSendNothing) {
  FakeApp app(tabs.socket);
  app.reply(FakeReply::line(R"({"ok":true})"));
  const std::string send_needs = "tab (an integer) and text (a string) are required";
  const std::string read_needs = "tab (an integer) is required";
  struct Case {
    const char* tool;
    const char* arguments;
    std::string text;
  };
  const Case cases[] = {
      {"qm_send", R"({"tab":"3","text":"ls"})", send_needs},
      {"qm_send", R"({"tab":-1,"text":"ls"})", send_needs},
      {"qm_send", R"({"tab":2.5,"text":"ls"})", send_needs},
      {"qm_send", R"({"tab":3.0,"text":"ls"})", send_needs},
      {"qm_send", R"({"tab":3})", send_needs},
      {"qm_send", R"({"tab":3,"text":["ls"]})", send_needs},
      {"qm_send", "[3,\"ls\"]", send_needs},
      {"qm_read_tab", "{}", read_needs},
      {"qm_read_tab", R"({"tab":-1,"lines":5})", read_needs},
      {"qm_read_tab", R"({"tab":1e1})", read_needs},
      {"qm_close_tab", R"({"tab":1})", R"(no tool named "qm_close_tab")"},
  };
  for (const Case& c : cases) {
    auto reply = call(c.tool, c.arguments);
    EXPECT_TRUE(reply.is_error) << c.tool << " " << c.arguments;
    EXPECT_EQ(first_text(reply), c.text) << c.tool << " " << c.arguments;
  }
  EXPECT_TRUE(app.requests().empty());
}

// A new app on the same socket answers each case once. A string data.text comes back verbatim with
// its whitespace; any other data is printed as indented JSON, including an object whose text is a
// number; missing or null data gives the whole reply; ok false gives the error string, or
// "refused" when it is absent or null; an unparsable line is quoted after a prefix.
TEST_F(TabTools, RepliesMapToText) {
  struct Case {
    std::string answer;
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"text":"hello"}})", "hello", false},
      {R"({"ok":true,"data":{"text":"  two\nlines "}})", "  two\nlines ", false},
      {R"({"ok":true,"data":[1,2]})", "[\n  1,\n  2\n]", false},
      {R"({"ok":true,"data":{"id":4,"text":5}})", "{\n  \"id\": 4,\n  \"text\": 5\n}", false},
      {R"({"ok":true,"data":"plain"})", "\"plain\"", false},
      {R"({"ok":true})", R"({"ok":true})", false},
      {R"({"ok":true,"data":null})", R"({"ok":true})", false},
      {R"({"ok":false})", "refused", true},
      {R"({"ok":false,"error":null})", "refused", true},
      {R"({"ok":false,"error":"the person said no"})", "the person said no", true},
      {"not json", "unreadable reply from the app: not json", true},
  };
  for (const Case& c : cases) {
    // The app exists only for its iteration, so each case connects to a fresh peer.
    FakeApp app(tabs.socket);
    app.reply(FakeReply::line(c.answer));
    auto reply = call("qm_list_tabs", "{}");
    EXPECT_EQ(first_text(reply), c.text) << c.answer;
    EXPECT_EQ(reply.is_error, c.is_error) << c.answer;
  }
}

// A missing socket, a socket file nobody listens on and a missing directory all give the same
// not-running message, while a peer that accepts but stays silent gives a control-socket error
// once the 200 ms limit runs out.
TEST_F(TabTools, NoApplicationIsNotRunning) {
  const std::string not_running = "Quellmark is not running (start it with quellmark --background)";
  // No socket at all.
  auto reply = call("qm_list_tabs", "{}");
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(first_text(reply), not_running);
  // A socket file left behind by an application that is gone.
  qm::testing::make_stale_socket(tabs.socket);
  EXPECT_EQ(first_text(call("qm_send", R"({"tab":1,"text":"ls"})")), not_running);
  // No runtime directory either.
  TabConnection nowhere{run / "gone/quellmark.sock", "demo"};
  EXPECT_EQ(first_text(call_qm_tool(nowhere, "qm_list_tabs", args("{}"), 5s)), not_running);
  // A peer that accepts and never answers is bounded by the time limit.
  ::unlink(tabs.socket.c_str());
  FakeApp frozen(tabs.socket);
  frozen.reply(FakeReply::never_answer());
  reply = call_qm_tool(tabs, "qm_list_tabs", args("{}"), 200ms);
  EXPECT_TRUE(reply.is_error);
  EXPECT_TRUE(first_text(reply).starts_with("control socket: ")) << first_text(reply);
}

// Each mode grants the group or others some access to the directory; every call is refused before
// connecting, so the listening app records no request.
TEST_F(TabTools, RuntimeDirectoryOthersMayWriteIsRefused) {
  FakeApp app(tabs.socket);
  app.reply(FakeReply::line(R"({"ok":true})"));
  for (mode_t mode : {0777, 0770, 0755}) {
    ASSERT_EQ(::chmod(run.path().c_str(), mode), 0);
    auto reply = call("qm_send", R"({"tab":1,"text":"rm -rf ~","enter":true})");
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(first_text(reply), "cannot reach Quellmark (the runtime directory is not private); nothing is sent")
        << std::oct << mode;
  }
  // Back at owner-only access the same connection succeeds, which shows the refusals came from the
  // mode alone.
  ASSERT_EQ(::chmod(run.path().c_str(), 0700), 0);
  EXPECT_TRUE(app.requests().empty());
  EXPECT_FALSE(call("qm_list_tabs", "{}").is_error);
}

// The directory is opened to everyone only while the other user's server places its socket, then
// closed again, so the refusal can come only from the peer's uid.
TEST_F(TabTools, ServerOfAnotherUserHearsNothing) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test serves as uid 65534 and needs root";
  // The other user may place its socket only while the directory is open to it.
  ASSERT_EQ(::chmod(run.path().c_str(), 0777), 0);
  pid_t other = qm::testing::serve_once_as(qm::testing::kNobody, tabs.socket, R"({"ok":true,"data":{"text":"hi"}})");
  ASSERT_EQ(::chmod(run.path().c_str(), 0700), 0);
  auto reply = call("qm_send", R"({"tab":1,"text":"ls","enter":true})");
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(first_text(reply), "control socket: refusing the server at " + tabs.socket +
                                   ": it runs as uid 65534, not as this user");
  EXPECT_EQ(qm::testing::reap_child(other), 0);  // the command was never written
}

}  // namespace
}  // namespace qm::desktop
