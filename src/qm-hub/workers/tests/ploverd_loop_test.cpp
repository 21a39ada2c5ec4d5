// A work order's gateway connection against the stand-in gateway: the hello, the calls and their
// results, the held-back requests, how the connection ends, and which hosts it may reach.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "fake_gateway.hpp"
#include "recording_sink.hpp"
#include "test_support.hpp"
#include "tls_test_support.hpp"

namespace qm::hub::testing {
namespace {

using qm::proto::Value;

// Yields "(none)" for a missing or non-string member, so a failed expectation prints that instead
// of touching an absent value.
std::string member_text(const Value& v, const char* key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string("(none)");
}

// The sink's lines that are not about the state.
std::vector<std::string> reports(const RecordingSink& sink) {
  // Drops the state lines, so the checks cover only posts, runs and endings, whatever states fall
  // between them.
  std::vector<std::string> out;
  for (auto& l : sink.lines())
    if (!l.starts_with("state ")) out.push_back(l);
  return out;
}

// Exact match against every line recorded so far.
bool has_line(const RecordingSink& sink, const std::string& line) {
  for (const auto& l : sink.lines())
    if (l == line) return true;
  return false;
}

// "hold new" makes the fake keep its reply to new until "release". The queued submit needs the run
// named in that reply.
TEST(PloverdLoop, SaysHelloThenStartsTheRunAndHoldsTheSubmitUntilTheRunIsNamed) {
  FakeGateway gateway;
  gateway.command("hold new");
  auto sink = std::make_shared<RecordingSink>();
  WorkOrderRig rig(sink, gateway.url());
  ASSERT_TRUE(rig.worker->send("check the shop").has_value());

  // The first frame on a connection is the hello.
  auto hello = gateway.wait_frame([](const Value&) { return true; });
  ASSERT_TRUE(hello);
  EXPECT_EQ(json(*hello),
            R"({"type":"connect","protocol":1,"token":"t","client":{"name":"qm-hub","version":"0.1.0","kind":"cli"}})");
  auto start = gateway.wait_call("new");
  ASSERT_TRUE(start);
  // Call ids count up per connection: new is g1, submit g2 and pause g3.
  EXPECT_EQ(member_text(*start, "id"), "g1");
  // The key is "<conversation>:<method>:" followed by eight characters from the class shown.
  EXPECT_TRUE(std::regex_match(member_text(*start, "idempotencyKey"), std::regex("c1:new:[A-Za-z0-9_-]{8}")));
  EXPECT_EQ(json(*start->find("args")),
            R"({"name":"check the shop","charter":"A work order started from Quellmark's connector hub."})");
  // Without the run the submit cannot go out.
  EXPECT_FALSE(gateway.wait_call("submit", 700ms));

  gateway.command("release");
  auto submit = gateway.wait_call("submit");
  ASSERT_TRUE(submit);
  EXPECT_EQ(member_text(*submit, "id"), "g2");
  EXPECT_TRUE(std::regex_match(member_text(*submit, "idempotencyKey"), std::regex("c1:submit:[A-Za-z0-9_-]{8}")));
  // The run from new's reply is appended to the submit's args as "id". The requestId is "req_"
  // plus eight characters of lowercase letters and 2 to 7.
  EXPECT_TRUE(std::regex_match(json(*submit->find("args")),
                               std::regex(R"(\{"content":"check the shop","requestId":"req_[a-z2-7]{8}",)"
                                          R"("whenBusy":"followUp","id":"run_1"\})")));
  // Naming the run fills the run cell and reports "run c1 run_1" to the sink.
  EXPECT_EQ(rig.run->get(), "run_1");
  EXPECT_TRUE(has_line(*sink, "run c1 run_1"));

  // Later requests go out at once with the run.
  rig.worker->stop();
  // With the run known, stop sends pause at once, carrying only the run id.
  auto pause = gateway.wait_call("pause");
  ASSERT_TRUE(pause);
  EXPECT_EQ(member_text(*pause, "id"), "g3");
  EXPECT_EQ(json(*pause->find("args")), R"({"id":"run_1"})");
  EXPECT_TRUE(std::regex_match(member_text(*pause, "idempotencyKey"), std::regex("c1:pause:[A-Za-z0-9_-]{8}")));
  rig.worker->close();
  EXPECT_TRUE(rig.ended());
}

// Calls ploverd_call on a bare connection with no loop, so no result is ever read back.
TEST(PloverdLoop, OnlyTheCallsThatChangeSomethingCarryAKey) {
  FakeGateway gateway;
  auto connected = ws_connect(gateway.url(), {}, 10s);
  ASSERT_TRUE(connected) << connected.error();
  // Only the socket is set. The counter and the pending map keep their defaults.
  GatewayConnection connection;
  connection.ws = std::move(connected->client);
  const std::vector<std::pair<std::string, bool>> methods = {
      {"new", true}, {"submit", true}, {"pause", true}, {"reject", true}, {"approve", true}, {"status", false},
      {"list", false}};
  for (const auto& [method, keyed] : methods) {
    ASSERT_TRUE(ploverd_call(connection, "c7", method, Value(qm::proto::Object{})));
    auto call = gateway.wait_call(method);
    ASSERT_TRUE(call) << method;
    EXPECT_EQ(call->find("idempotencyKey") != nullptr, keyed) << method;
    if (keyed) {
      EXPECT_TRUE(member_text(*call, "idempotencyKey").starts_with("c7:" + method + ":")) << method;
    }
  }
  // After seven calls, the first of which was g1, the counter is 8: it holds the number of the
  // next id.
  EXPECT_EQ(connection.counter, methods.size() + 1);
  // No results are read here, so each call stays pending under its id with its method name.
  EXPECT_EQ(connection.pending.size(), methods.size());
  EXPECT_EQ(connection.pending.at("g1"), "new");
}

TEST(PloverdLoop, RefusedCallsArePostedAndTheConnectionGoesOn) {
  FakeGateway gateway;
  auto sink = std::make_shared<RecordingSink>();
  WorkOrderRig rig(sink, gateway.url(), "run_1");
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  // The fake refuses the next pause with this reason. Without a reason, the post reads "refused".
  gateway.command("refuse pause the run is not running");
  rig.worker->stop();
  // Each report is awaited before the next command, so the order of the three posts is fixed.
  ASSERT_TRUE(eventually([&] { return reports(*sink).size() >= 1; }));
  gateway.command("refuse pause");
  rig.worker->stop();
  ASSERT_TRUE(eventually([&] { return reports(*sink).size() >= 2; }));
  // g999 was never sent, so the refusal is posted with an empty method name.
  gateway.command("unknown-result who is g999");
  ASSERT_TRUE(eventually([&] { return reports(*sink).size() >= 3; }));
  EXPECT_EQ(reports(*sink), (std::vector<std::string>{
                                "post c1 system owner-typed hub: ploverd refused pause: the run is not running",
                                "post c1 system owner-typed hub: ploverd refused pause: refused",
                                "post c1 system owner-typed hub: ploverd refused : who is g999",
                            }));
  // Still connected: a message goes out.
  ASSERT_TRUE(rig.worker->send("more").has_value());
  // The refusals did not end the connection: a later message still goes out.
  EXPECT_TRUE(gateway.wait_call("submit"));
  rig.worker->close();
  EXPECT_TRUE(rig.ended());
}

// Three ways new can fail to name a run. Each one posts why, reports "ended", closes the
// connection and leaves the worker refusing further sends.
TEST(PloverdLoop, ANewThatNamesNoRunEndsTheWorkerSoTheNextMessageStartsAfresh) {
  struct Case {
    std::string command;
    std::string posted;
  };
  const std::vector<Case> cases = {
      {"refuse new no capacity", "ploverd refused new: no capacity"},
      {"refuse new", "ploverd refused new: refused"},
      {"new-without-id", "ploverd refused new: the gateway named no run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FakeGateway gateway;
    gateway.command(c.command);
    auto sink = std::make_shared<RecordingSink>();
    WorkOrderRig rig(sink, gateway.url());
    ASSERT_TRUE(rig.worker->send("first").has_value());
    // The submit for "first" was queued behind new and is dropped with the worker.
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(reports(*sink), (std::vector<std::string>{"post c1 system owner-typed hub: " + c.posted,
                                                        "ended c1 ploverd refused new"}));
    EXPECT_TRUE(gateway.wait_line([](const std::string& l) { return l.starts_with("CLOSE "); }, 20s));
    // The held-back submit never went out, and the worker takes no more.
    EXPECT_FALSE(gateway.wait_call("submit", 0ms));
    auto later = rig.worker->send("second");
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), "the gateway connection ended");
    // The run cell was never filled.
    EXPECT_FALSE(rig.run->get());
  }
}

// The rig's read wait is 30 s instead of the default.
TEST(PloverdLoop, AQueuedRequestWakesTheLoopAtOnce) {
  FakeGateway gateway;
  auto sink = std::make_shared<RecordingSink>();
  // A read that would wait half a minute: the submit must not wait for it.
  WorkOrderRig rig(sink, gateway.url(), "run_1", {}, 30s);
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  std::this_thread::sleep_for(300ms);  // the loop is waiting for the gateway by now
  ASSERT_TRUE(rig.worker->send("now").has_value());
  // 15 s is below the 30 s read wait, so a submit seen within it shows the queued request woke the
  // loop, not the read's timeout.
  EXPECT_TRUE(gateway.wait_call("submit", 15s));
  rig.worker->close();
  // The join limit exceeds the 30 s read wait.
  EXPECT_TRUE(rig.ended(40s));
}

// A close from the hub side sends a Close frame, reports nothing to the sink, and refuses later
// sends.
TEST(PloverdLoop, AClosedWorkerSendsACloseFrameAndReportsNothing) {
  FakeGateway gateway;
  auto sink = std::make_shared<RecordingSink>();
  WorkOrderRig rig(sink, gateway.url(), "run_1");
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  rig.worker->close();
  ASSERT_TRUE(rig.ended());
  // A Close frame without a status code, not a dropped connection (1006).
  EXPECT_TRUE(gateway.wait_line([](const std::string& l) { return l == "CLOSE 1005"; }, 20s));
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_FALSE(rig.worker->send("late").has_value());
}

// "close" makes the fake close its side. The sink gets only the ending, with no post.
TEST(PloverdLoop, TheGatewayClosingEndsTheWorkerWithoutAMessage) {
  FakeGateway gateway;
  auto sink = std::make_shared<RecordingSink>();
  WorkOrderRig rig(sink, gateway.url(), "run_1");
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  gateway.command("close");
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"ended c1 ploverd closed"}));
  auto later = rig.worker->send("late");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), "the gateway connection ended");
}

// Plain ws is allowed to localhost in any letter case, any 127.x.x.x address and [::1]. Any other
// host ends with the loopback-or-TLS post rather than a connection error.
TEST(PloverdLoop, OnlyLoopbackHostsMayGoWithoutTls) {
  struct Case {
    std::string host;            // where the gateway listens ("" for nowhere)
    std::string url_host;        // as the url names it
    bool reached;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "LocalHost", true},
      {"127.9.9.9", "127.9.9.9", true},
      {"::1", "[::1]", true},
      {"", "10.0.0.1", false},
      {"", "gateway.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_host);
    std::optional<FakeGateway> gateway;
    // `--host` makes the fake listen on that address, so each reached case really connects there.
    if (!c.host.empty()) gateway.emplace(std::vector<std::string>{"--host", c.host});
    // With no fake started, port 7480 is named. The expected report is the loopback rule, not a
    // failure to connect.
    const std::string url = "ws://" + c.url_host + ":" + std::to_string(gateway ? gateway->port() : 7480) + "/ws";
    auto sink = std::make_shared<RecordingSink>();
    WorkOrderRig rig(sink, url, "run_1");
    if (c.reached) {
      ASSERT_TRUE(gateway->wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
      rig.worker->close();
      ASSERT_TRUE(rig.ended());
      EXPECT_TRUE(sink->lines().empty());
    } else {
      ASSERT_TRUE(rig.ended());
      EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                                   "post c1 system owner-typed hub: The work-order service is not reachable: the "
                                   "gateway must be on this machine (loopback) or reached over TLS",
                                   "ended c1 ploverd unreachable"}));
    }
  }
}

TEST(PloverdLoop, AGatewayOverTlsIsCheckedByItsCertificate) {
  const auto& pki = TestPki::get();
  // The fake serves TLS with the test PKI's server certificate and key.
  FakeGateway gateway({"--tls", pki.server_cert, pki.server_key});
  auto sink = std::make_shared<RecordingSink>();
  // Reached as wss at "localhost", a non-loopback-only check: the connection is accepted because
  // it is TLS.
  WorkOrderRig rig(sink, gateway.url("localhost", "wss"), "run_1");
  ASSERT_TRUE(gateway.wait_line([](const std::string& l) { return l == "HELLO ok"; }, 20s));
  ASSERT_TRUE(rig.worker->send("over tls").has_value());
  EXPECT_TRUE(gateway.wait_call("submit"));
  rig.worker->close();
  EXPECT_TRUE(rig.ended());
  EXPECT_TRUE(sink->lines().empty());
}

TEST(PloverdLoop, AGatewayThatCannotBeReachedIsReported) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  auto sink = std::make_shared<RecordingSink>();
  // No run id: the loop ends before any request is queued.
  WorkOrderRig rig(sink, "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws");
  ASSERT_TRUE(rig.ended());
  auto lines = sink->lines();
  // Exactly one post and the ending.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("post c1 system owner-typed hub: The work-order service is not reachable: 127.0.0.1:"))
      << lines[0];
  EXPECT_EQ(lines[1], "ended c1 ploverd unreachable");
  // A url that does not parse says why.
  auto bad_sink = std::make_shared<RecordingSink>();
  // A scheme other than ws or wss. The post names the url and then the reason.
  WorkOrderRig bad(bad_sink, "gopher://127.0.0.1/ws");
  ASSERT_TRUE(bad.ended());
  ASSERT_EQ(bad_sink->lines().size(), 2u);
  EXPECT_TRUE(bad_sink->lines()[0].starts_with("post c1 system owner-typed hub: The work-order service is not "
                                               "reachable: gopher://127.0.0.1/ws: "))
      << bad_sink->lines()[0];
}

TEST(PloverdLoop, AGatewayOfAnotherUserNeverSeesTheToken) {
  // Running the fake as another user needs the right to change uid.
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to run the gateway as another user";
  // `--uid` makes the fake run as the nobody user.
  FakeGateway gateway({"--uid", std::to_string(qm::testing::kNobody)});
  auto sink = std::make_shared<RecordingSink>();
  WorkOrderRig rig(sink, gateway.url(), "run_1");
  // The loop ends after finding that the listening process runs as another user.
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"post c1 system owner-typed hub: The work-order service is not "
                                                     "reachable: the gateway on this machine runs as another user",
                                                     "ended c1 ploverd unreachable"}));
  // It was reached, and never got a frame.
  EXPECT_TRUE(gateway.wait_line([](const std::string& l) { return l == "CONNECT"; }, 20s));
  // Gives any late frame time to be logged before the log is searched for "IN " lines.
  gateway.settle(500ms);
  for (const auto& l : gateway.lines()) EXPECT_FALSE(l.starts_with("IN ")) << l;
}

}  // namespace
}  // namespace qm::hub::testing
