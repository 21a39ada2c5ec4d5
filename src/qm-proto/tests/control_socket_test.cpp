// One exchange with the terminal application, against a fake application on a real Unix socket:
// every outcome, the deadline, the peer check and what is left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_app.hpp"
#include "qm-proto/json_engine.hpp"
#include "qm-proto/agent_snapshot.hpp"
#include "qm-proto/control_socket.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::proto {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeApp;
using qm::testing::FakeReply;

// The request most exchanges send, as raw bytes. The outcome table checks that the fake receives
// exactly these bytes.
constexpr std::string_view kPing = "{\"cmd\":\"ping\"}\n";
// The runs that use this value are also checked to end before `kShort` plus `kLateness`, so they
// cannot hang.
constexpr auto kShort = 200ms;  // for the exchanges that are meant to run into the deadline

// What the caller sees: the reply written back, or the text for a person.
std::string outcome(const ControlResult& r) {
  // A success is printed as "reply " plus the reply written back out by `to_json`. The expected
  // texts therefore show the envelope after normalizing: "ok" first, then "error" or "data", with
  // unknown keys such as "x" dropped. A failure is printed through `describe_control_error`.
  return r ? "reply " + to_json(*r) : describe_control_error(r.error());
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Every test gets a fresh temporary directory. `sock` is built from `dir`, so `dir` must stay
// declared before it.
class ControlExchange : public ::testing::Test {
 protected:
  qm::testing::TempDir dir;
  std::string sock = dir / "quellmark.sock";
};

TEST_F(ControlExchange, OutcomeTableAgainstTheFakeApplication) {
  // The string value alone fills `kControlReplyLimit`, so the reader keeps only the part up to the
  // limit. That part is not complete JSON, and the outcome quotes its first 200 characters.
  const std::string long_json = R"({"ok":true,"data":")" + std::string(kControlReplyLimit, 'x') + "\"}\n";
  // The 1,048,576th byte is the first half of "é".
  const std::string split_char = std::string(kControlReplyLimit - 1, ' ') + "\xC3\xA9" + "\n";
  // 300 one-byte characters: the quoted text in the error stops after 200 of them.
  const std::string garbage(300, 'g');
  // 300 two-byte characters. The 200-character limit counts characters, so the quote keeps 400
  // bytes (`substr(0, 400)`).
  const std::string wide_garbage = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
    std::chrono::milliseconds timeout = 2000ms;
  };
  // Here "ok":false is still a reply. The array form [ok, error, data] is accepted as the
  // envelope. CR, Unicode white space and any lines after the first are ignored. Pieces are joined
  // even when a character's bytes arrive in different pieces. An empty close gives an empty quote.
  // Repeated "ok" and two values on one line are refused. A time-out of zero or less fails with no
  // wait.
  const std::vector<Case> cases = {
      {"answer and close", FakeReply::line(R"({"ok":true})"), R"(reply {"ok":true})"},
      {"answer with data", FakeReply::line(R"({"data":{"n":[1]},"ok":true,"x":0})"), R"(reply {"ok":true,"data":{"n":[1]}})"},
      {"ok false is a reply", FakeReply::refuse("x"), R"(reply {"ok":false,"error":"x"})"},
      {"array envelope", FakeReply::line(R"([false,"no",7])"), R"(reply {"ok":false,"error":"no","data":7})"},
      {"no line feed, then close", FakeReply::raw(R"({"ok":true})"), R"(reply {"ok":true})"},
      {"CRLF", FakeReply::raw("{\"ok\":true}\r\n"), R"(reply {"ok":true})"},
      {"Unicode white space around", FakeReply::raw("\u3000\u2028 {\"ok\":true}\u00a0\u0085\r\n"), R"(reply {"ok":true})"},
      {"several lines: the first only", FakeReply::raw("{\"ok\":true,\"data\":1}\n{\"ok\":false}\n"), R"(reply {"ok":true,"data":1})"},
      {"in pieces", FakeReply::in_pieces({"{\"ok\"", ":tr", "ue,\"data\":\"\xE2\x9C", "\x93\"}", "\n"}, 20ms),
       R"(reply {"ok":true,"data":"✓"})"},
      {"close without answering", FakeReply::silent_close(), "unreadable reply from the app: "},
      {"only white space", FakeReply::line(" \t "), "unreadable reply from the app: "},
      {"not the envelope", FakeReply::line(R"({"error":"x"})"), R"(unreadable reply from the app: {"error":"x"})"},
      {"repeated ok", FakeReply::line(R"({"ok":true,"ok":false})"), R"(unreadable reply from the app: {"ok":true,"ok":false})"},
      {"two values on the line", FakeReply::line(R"({"ok":true} {"ok":true})"),
       R"(unreadable reply from the app: {"ok":true} {"ok":true})"},
      {"not JSON, kept to 200 characters", FakeReply::line(garbage), "unreadable reply from the app: " + garbage.substr(0, 200)},
      {"characters, not bytes", FakeReply::line(wide_garbage), "unreadable reply from the app: " + wide_garbage.substr(0, 400)},
      {"not UTF-8", FakeReply::line("{\"ok\":true,\"error\":\"\xFF\"}"), "control socket: stream did not contain valid UTF-8"},
      {"too much: cut at the limit", FakeReply::raw(long_json), "unreadable reply from the app: " + long_json.substr(0, 200)},
      {"too much: cut inside a character", FakeReply::raw(split_char), "control socket: stream did not contain valid UTF-8"},
      {"line without line feed, held open", FakeReply{{R"({"ok":true})"}, 0ms, true, false},
       "control socket: Resource temporarily unavailable (os error 11)", kShort},
      {"never answer", FakeReply::never_answer(), "control socket: Resource temporarily unavailable (os error 11)", kShort},
      {"zero time-out", FakeReply::line(R"({"ok":true})"), "control socket: cannot set a 0 duration timeout", 0ms},
      {"negative time-out", FakeReply::line(R"({"ok":true})"), "control socket: cannot set a 0 duration timeout", -5ms},
  };
  // A fresh socket path per case, so no case can connect to the fake left from an earlier case.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("app" + std::to_string(n++) + ".sock");
    FakeApp app(path);
    app.reply(c.reply);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(control_roundtrip(path, kPing, c.timeout)), c.expected);
    // Only the deadline cases are timed. The zero and negative time-outs differ from `kShort`, so
    // they are not timed here.
    if (c.timeout == kShort) {
      EXPECT_LT(elapsed_since(start), kShort + qm::testing::kLateness);
    }
    // Every case, including a refused time-out, must show one connection at the fake. So the
    // connection is made before the time-out is checked, and for those cases `requests().at(0)` is
    // empty.
    ASSERT_TRUE(app.wait_for_connections(1));
    // The request goes out unchanged, and nothing at all when the time-out is refused.
    EXPECT_EQ(app.requests().at(0), c.timeout.count() > 0 ? std::string(kPing) : std::string());
  }
}

// "not running" must appear in exactly three cases: no socket file, a missing directory, or a
// stale socket that nobody listens on. Any other failure keeps its own text.
TEST_F(ControlExchange, NotRunningOnlyWhenNobodyCanAnswer) {
  EXPECT_EQ(outcome(control_roundtrip(sock, kPing, 1s)), "quellmark is not running");
  EXPECT_EQ(outcome(control_roundtrip(dir / "no-such-dir/quellmark.sock", kPing, 1s)), "quellmark is not running");
  qm::testing::make_stale_socket(sock);
  EXPECT_EQ(outcome(control_roundtrip(sock, kPing, 1s)), "quellmark is not running");
  // The directory plus a 120-character name is longer than the path field of a Unix socket
  // address. The error comes back as a path error, not as "not running".
  EXPECT_EQ(outcome(control_roundtrip(dir / std::string(120, 'p'), kPing, 1s)),
            "control socket: path must be shorter than SUN_LEN");
  // A file that is no directory on the way: another failure, not "not running".
  qm::testing::write_file(dir / "plain", "x");
  EXPECT_EQ(outcome(control_roundtrip(dir / "plain/quellmark.sock", kPing, 1s)),
            "control socket: Not a directory (os error 20)");
}

// An application holding its reply (while it asks its owner) cannot hold a caller that is being
// stopped: the stop gives the exchange up long before its own time limit.
TEST_F(ControlExchange, AStopGivesUpAHeldReply) {
  FakeApp app(sock);
  // Two held replies, one for each call below, so the fake can never release either call with an
  // answer.
  app.reply(FakeReply::never_answer());
  app.reply(FakeReply::never_answer());
  std::stop_source stop;
  // The stop is requested only after the fake has seen the connection. The first call is therefore
  // already waiting for a reply when the stop arrives.
  std::thread stopper([&] {
    EXPECT_TRUE(app.wait_for_connections(1));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // The deadline is 120 s and the bound is 60 s, so only the stop can end the call in time.
  EXPECT_EQ(outcome(send_control_command(sock, control::Ping{}, 120s, stop.get_token())), "control socket: stopped");
  EXPECT_LT(elapsed_since(start), 60s);
  stopper.join();
  // Asked before the call: given up without waiting at all.
  EXPECT_EQ(outcome(send_control_command(sock, control::Ping{}, 120s, stop.get_token())), "control socket: stopped");
  EXPECT_LT(elapsed_since(start), 60s);
}

TEST_F(ControlExchange, PermissionDeniedIsNotNotRunning) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to drop to another user";
  FakeApp app(sock);
  // 0755 lets the other user reach the socket. The socket's 0600 mode then refuses its connect
  // with EACCES (13), which must not be reported as "not running".
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);
  // `run_as_nobody` gives back the lambda's exit code. It is 0 only when the exchange failed with
  // exactly the permission-denied text.
  int code = qm::testing::run_as_nobody([&] {
    auto r = control_roundtrip(sock, kPing, 1s);
    return !r && describe_control_error(r.error()) == "control socket: Permission denied (os error 13)" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ControlExchange, AServerOfAnotherUserIsRefusedBeforeAnythingIsWritten) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to serve as another user";
  // World-writable, so a server running as another user can create its socket here.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  pid_t server = qm::testing::serve_once_as(qm::testing::kNobody, sock, R"({"ok":true})");
  auto r = control_roundtrip(sock, kPing, 2s);
  // The server's exit code must be 0. When it is not, the message says the request reached it. The
  // client must check the peer's user and refuse before writing anything.
  EXPECT_EQ(qm::testing::reap_child(server), 0) << "the request reached the other user's server";
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_control_error(r.error()),
            "control socket: refusing the server at " + sock + ": it runs as uid 65534, not as this user");
}

TEST_F(ControlExchange, APeerThatNeverAcceptsIsBoundedByTheDeadline) {
  // With false, the fake never accepts, so each connect either waits in the backlog or finds it
  // full.
  FakeApp app(sock, false);
  // The first connect waits in the backlog, the next find it full: both end at the deadline.
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(control_roundtrip(sock, kPing, kShort)),
              "control socket: Resource temporarily unavailable (os error 11)");
    // Lower bound, with 5 ms of slack: the call really waits for the deadline instead of failing
    // at once.
    EXPECT_GE(elapsed_since(start), kShort - 5ms);
    EXPECT_LT(elapsed_since(start), kShort + qm::testing::kLateness);
  }
}

TEST_F(ControlExchange, ADripFeedingPeerCannotStretchTheExchange) {
  FakeApp app(sock);
  // Each byte arrives well within the time-out; all of them together do not.
  app.reply(FakeReply::drip("{\"ok\":true}\n", 60ms));
  // The same peer with room to finish is read normally.
  app.reply(FakeReply::drip("{\"ok\":true}\n", 5ms));
  auto start = std::chrono::steady_clock::now();
  // With a fresh time-out for each byte this exchange would have succeeded.
  EXPECT_EQ(outcome(control_roundtrip(sock, kPing, kShort)), "control socket: Resource temporarily unavailable (os error 11)");
  EXPECT_LT(elapsed_since(start), kShort + qm::testing::kLateness);
  start = std::chrono::steady_clock::now();
  // 3 s leaves room for the fake to finish dripping into the first connection before it serves
  // this one.
  EXPECT_EQ(outcome(control_roundtrip(sock, kPing, 3s)), R"(reply {"ok":true})");
  // The fake is still dripping into the first connection (~0.7 s) before it serves this one.
  EXPECT_LT(elapsed_since(start), 3s + qm::testing::kLateness);
}

TEST_F(ControlExchange, APeerThatClosesEarlyGivesAnErrorNotSigpipe) {
  // A null new action only reads the current SIGPIPE disposition and leaves it unchanged.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  // With the default action, a SIGPIPE raised by the write would kill the test process. So a
  // passing run shows that the exchange turns the closed peer into the EPIPE (32) error.
  ASSERT_EQ(current.sa_handler, SIG_DFL) << "SIGPIPE must be live for this test to mean anything";
  FakeApp app(sock);
  FakeReply slam;
  slam.read_request = false;  // close at once, the request unread
  app.reply(slam);
  // More than the socket buffers hold, so the write is still going when the peer closes.
  const std::string request(4 << 20, 'r');
  auto r = control_roundtrip(sock, request, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_control_error(r.error()), "control socket: Broken pipe (os error 32)");
}

TEST_F(ControlExchange, CommandsGoOutAsOneLine) {
  FakeApp app(sock);
  // The command is serialized inside `send_control_command`. The second request is an admin line
  // built by `write_admin_request_line` and sent through the raw roundtrip to the same fake.
  auto r = send_control_command(sock, control::TabSend{3, "ls", true, std::nullopt}, 2s);
  ASSERT_TRUE(r) << describe_control_error(r.error());
  auto admin = control_roundtrip(sock, write_admin_request_line(admin::PaneEvent{"s", "stop", std::nullopt}), 2s);
  ASSERT_TRUE(admin);
  ASSERT_TRUE(app.wait_for_connections(2));
  // Each request is exactly one JSON line with one final line feed. Empty optionals are written as
  // null.
  EXPECT_EQ(app.requests(), (std::vector<std::string>{
                                "{\"cmd\":\"tab-send\",\"tab\":3,\"text\":\"ls\",\"enter\":true,\"session\":null}\n",
                                "{\"cmd\":\"pane-event\",\"session\":\"s\",\"kind\":\"stop\",\"message\":null}\n"}));
}

TEST_F(ControlExchange, SnapshotRepliesRefuseRepeatedKeys) {
  const std::string snapshot_body = R"("pending":[],"sessions":[],"allowed":0,"denied":0)";
  // "estop" repeated at the top level of the snapshot.
  const std::string twice = R"({"ok":true,"data":{"mode":"ask","estop":true,"estop":false,)" + snapshot_body + "}}";
  // "id" repeated inside a pending entry, one level deeper.
  const std::string nested =
      R"({"ok":true,"data":{"mode":"ask","estop":true,"pending":[{"id":1,"id":2,"session":"s","tool":"t","summary":"u","why":"w","age_secs":0}],"sessions":[],"allowed":0,"denied":0}})";
  const std::string clean = R"({"ok":true,"data":{"mode":"ask","estop":true,)" + snapshot_body + "}}";
  FakeApp app(sock);
  // Replies are served in order. Two rounds of (twice, nested, clean) feed the two commands in the
  // loop below, then one more `twice` feeds the Ping.
  for (int i = 0; i < 2; ++i)
    for (const auto& line : {twice, nested, clean}) app.reply(FakeReply::line(line));
  app.reply(FakeReply::line(twice));

  // Both commands' replies are snapshot replies, and both refuse a repeated key at either depth.
  // The clean reply then reads with estop true.
  for (const ControlCommand& command : {ControlCommand(control::AgentStatus{}), ControlCommand(control::AgentMode{})}) {
    EXPECT_EQ(outcome(send_control_command(sock, command, 2s)), "unreadable reply from the app: " + twice.substr(0, 200));
    EXPECT_EQ(outcome(send_control_command(sock, command, 2s)), "unreadable reply from the app: " + nested.substr(0, 200));
    auto r = send_control_command(sock, command, 2s);
    ASSERT_TRUE(r) << describe_control_error(r.error());
    auto snap = read_agent_snapshot(r->data);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_TRUE(snap->estop);
  }
  // Other replies follow the JSON rule: the later value.
  auto r = send_control_command(sock, control::Ping{}, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(r->data.as_object()["estop"]), "false");
}

TEST_F(ControlExchange, ManyExchangesLeaveNoDescriptorBehind) {
  // Counted before any fake exists, so the fakes' own descriptors must also be released when the
  // block below ends.
  const size_t before = qm::testing::open_fd_count();
  {
    FakeApp ok(dir / "ok.sock");
    FakeApp refusing(dir / "refusing.sock");
    refusing.reply(FakeReply::refuse("no"));
    FakeApp garbled(dir / "garbled.sock");
    garbled.reply(FakeReply::line("{\"ok\":"));
    FakeApp closing(dir / "closing.sock");
    closing.reply(FakeReply::silent_close());
    FakeApp bad_utf8(dir / "utf8.sock");
    bad_utf8.reply(FakeReply::line("\xFF"));
    FakeApp slamming(dir / "slam.sock");
    FakeReply slam;
    slam.read_request = false;
    slamming.reply(slam);
    FakeApp silent(dir / "silent.sock");
    silent.reply(FakeReply::never_answer());
    qm::testing::make_stale_socket(dir / "stale.sock");

    struct Kind {
      std::string path;
      std::chrono::milliseconds timeout;
      bool ok;
    };
    // One entry per outcome. `refusing` counts as ok because an "ok":false reply is still a reply.
    // The `ok` path with a 0 ms time-out must fail.
    const std::vector<Kind> kinds = {
        {ok.path(), 2000ms, true},          {refusing.path(), 2000ms, true}, {garbled.path(), 2000ms, false},
        {closing.path(), 2000ms, false},    {bad_utf8.path(), 2000ms, false}, {slamming.path(), 2000ms, false},
        {dir / "stale.sock", 2000ms, false}, {dir / "none.sock", 2000ms, false}, {ok.path(), 0ms, false},
    };
    // 10,000 rounds over 9 kinds runs each kind about 1,111 times, so a leak of one descriptor per
    // kind would show up as over a thousand.
    for (int i = 0; i < 10000; ++i) {
      const Kind& k = kinds[static_cast<size_t>(i) % kinds.size()];
      auto r = control_roundtrip(k.path, kPing, k.timeout);
      ASSERT_EQ(r.has_value(), k.ok) << i << " " << k.path << ": " << (r ? "" : describe_control_error(r.error()));
    }
    // A few that run into the deadline; the fake holds these connections until it stops.
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(control_roundtrip(silent.path(), kPing, 20ms));
  }
  // The fakes are destroyed at the end of the block, so the count must be back to where it
  // started.
  EXPECT_EQ(qm::testing::open_fd_count(), before);
}

}  // namespace
}  // namespace qm::proto
