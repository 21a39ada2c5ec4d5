#include "qm-hub/net/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "test_support.hpp"

#include "net_test_support.hpp"
#include "qm-hub/net/web_assets.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = std::make_shared<RecordingHub>();
    hub->settings.hosts = {"Tunnel.Example.org"};
    auto l = start_listener(hub, "127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error();
    listener = *l;
    port = listener.port();
  }
  void TearDown() override {
    // Every connection thread is over before the next test (or the process's end) comes.
    EXPECT_TRUE(live_becomes(listener, 0));
    stop_listener(listener);
  }

  std::string get(std::string_view path, std::string_view headers) {
    return request(port, "GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n");
  }
  std::string host_here() { return "127.0.0.1:" + std::to_string(port); }
  bool sessions_become(int n) {
    const auto end = std::chrono::steady_clock::now() + qm::testing::kEventually;
    while (hub->sessions.load() != n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return hub->sessions.load() == n;
  }

  std::shared_ptr<RecordingHub> hub;
  HttpListener listener;
  std::uint16_t port = 0;
};

TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost", true},   {" LocalHost ", true}, {"127.0.0.1", true},  {"127.200.3.4", true},
               {"[::1]", true},       {"[[::1]]", true},     {"::1", true},        {"128.0.0.1", false},
               {"0.0.0.0", false},    {"::", false},         {"::ffff:127.0.0.1", false},
               {"127.1", false},      {"example.org", false}, {"", false},        {"localhost.", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(RequestHead, ReadsWhatTheRoutesNeed) {
  std::string raw =
      "POST /v1/pair?x=1 HTTP/1.1\r\nHost: a\r\nX-Twice: first\r\nx-twice: second\r\n"
      "X-Pad:   spaced \t\r\nX-Bad: \xff\xfe ok\r\nContent-Length: +12\r\n\r\nBODY";
  auto p = parse_request_head(raw);
  ASSERT_EQ(p.status, HeadParse::Status::complete);
  EXPECT_EQ(p.head_length, raw.size() - 4);
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.path, "/v1/pair");
  EXPECT_EQ(find_header(p.head.headers, "X-TWICE"), "first");
  EXPECT_EQ(find_header(p.head.headers, "x-pad"), "spaced");
  EXPECT_EQ(find_header(p.head.headers, "X-Bad"), "\xEF\xBF\xBD\xEF\xBF\xBD ok");
  EXPECT_EQ(p.head.body_length, 12u);
}

TEST(RequestHead, LengthsTheServerReadsItself) {
  struct Case {
    const char* value;
    std::uint64_t length;
  } cases[] = {{"12", 12}, {"+7", 7}, {"abc", 0}, {"-3", 0}, {"", 0}, {"1 2", 0}, {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    auto p = parse_request_head(std::string("GET / HTTP/1.1\r\nHost: a\r\nContent-Length: ") + c.value + "\r\n\r\n");
    ASSERT_EQ(p.status, HeadParse::Status::complete) << c.value;
    EXPECT_EQ(p.head.body_length, c.length) << c.value;
  }
  // A transfer coding is not the parser's business either: the body goes by length only.
  auto te = parse_request_head("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
  ASSERT_EQ(te.status, HeadParse::Status::complete);
  EXPECT_EQ(te.head.body_length, 3u);
}

TEST(RequestHead, PartialErrorsAndHeaderCount) {
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nHost: a\r\n").status, HeadParse::Status::partial);
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nHo").status, HeadParse::Status::partial);
  EXPECT_EQ(parse_request_head("NOT A REQUEST\r\n\r\n").status, HeadParse::Status::error);
  EXPECT_EQ(parse_request_head("GET / HTTP/2.0\r\n\r\n").status, HeadParse::Status::error);
  // A blank line's CR must be followed by its LF, or the head's end (and the body) would be misplaced.
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nHost: a\r\n\r").status, HeadParse::Status::partial);
  EXPECT_EQ(parse_request_head("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\rXok").status,
            HeadParse::Status::error);
  auto lf_only = parse_request_head("GET / HTTP/1.1\nHost: a\n\nbody");
  ASSERT_EQ(lf_only.status, HeadParse::Status::complete);
  EXPECT_EQ(lf_only.head_length, 24u);
  auto with_headers = [](int n) {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  };
  EXPECT_EQ(parse_request_head(with_headers(64)).status, HeadParse::Status::complete);
  EXPECT_EQ(parse_request_head(with_headers(65)).status, HeadParse::Status::error);
}

TEST(RouteTable, ExactPathsPrefixesAndOrder) {
  auto none = [](int, const RequestHead&, std::string_view) {};
  const RouteTable routes{{"GET", "/v1/info", false, none},
                          {"GET", "/v1/files/special", false, none},
                          {"GET", "/v1/files/", true, none},
                          {"POST", "/v1/files/", true, none}};
  struct Case {
    const char* method;
    const char* path;
    int route;  // index in the table, -1 for none
    const char* rest;
  };
  for (const Case& c : {Case{"GET", "/v1/info", 0, ""}, Case{"GET", "/v1/info/", -1, ""},
                        Case{"POST", "/v1/info", -1, ""}, Case{"get", "/v1/info", -1, ""},
                        Case{"GET", "/v1/files/special", 1, ""}, Case{"GET", "/v1/files/T1", 2, "T1"},
                        Case{"GET", "/v1/files/", 2, ""}, Case{"GET", "/v1/files", -1, ""},
                        Case{"POST", "/v1/files/T2", 3, "T2"}, Case{"PUT", "/v1/files/T2", -1, ""}}) {
    std::string_view rest = "unset";
    const Route* r = find_route(routes, c.method, c.path, rest);
    EXPECT_EQ(r ? static_cast<int>(r - routes.data()) : -1, c.route) << c.method << " " << c.path;
    if (r) {
      EXPECT_EQ(rest, c.rest) << c.path;
    }
  }
}

TEST(StartListener, RefusesWhatIsNotLoopback) {
  auto hub = std::make_shared<RecordingHub>();
  auto r = start_listener(hub, "0.0.0.0", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "0.0.0.0 is not a loopback address: the hub listens on loopback only (use the tailnet, the relay or a "
            "tunnel to reach it)");
  auto first = start_listener(hub, "localhost", 0);
  ASSERT_TRUE(first) << first.error();
  auto second = start_listener(hub, "127.0.0.1", first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "cannot listen on 127.0.0.1:" + std::to_string(first->port()) +
                                ": Address already in use (os error 98)");
  stop_listener(*first);
}

TEST_F(ServerTest, HostDecidesWhetherTheHubAnswers) {
  std::string p = std::to_string(port);
  struct Case {
    std::string host;
    const char* status;
  } cases[] = {
      {"localhost:" + p, "200"},          {"127.0.0.1:" + p, "200"},         {"[::1]:" + p, "200"},
      {"localhost", "200"},               {"LOCALHOST:" + p, "200"},         {"localhost:99999", "200"},
      {"localhost:", "200"},              {"localhost:1", "421"},            {"::1", "421"},
      {"example.org", "421"},             {"box.tail1234.ts.net", "421"},    {"BOX.tail1234.ts.net:443", "421"},
      {"tunnel.example.org:8443", "200"}, {"other.example.org", "421"},      {"127.0.0.1:" + p + "x", "421"},
  };
  for (const auto& c : cases) {
    auto answer = get("/healthz", "Host: " + c.host + "\r\n");
    EXPECT_THAT(status_line(answer), HasSubstr(c.status)) << c.host;
    if (std::string(c.status) == "421") {
      EXPECT_EQ(body_of(answer), "this hub does not answer to that name");
    }
  }
  auto none = get("/healthz", "");
  EXPECT_EQ(status_line(none), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(none), "no Host");
}

TEST_F(ServerTest, ViaReachesTheSession) {
  auto tailnet = start_tailnet_listener(hub, "box.tail1234.ts.net");
  ASSERT_TRUE(tailnet) << tailnet.error();
  std::string p = std::to_string(port);
  const std::string login = "Tailscale-User-Login: owner@example.org\r\n";
  struct Case {
    const HttpListener* on;
    std::string host;
    std::string extra;
    std::string seen;  // empty: refused with 421
  } cases[] = {
      {&listener, "localhost:" + p, "", "session loopback"},
      // The main listener believes no login header and no longer answers to the tailnet name.
      {&listener, "localhost:" + p, login, "session loopback"},
      {&listener, "tunnel.example.org", login, "session tunnel"},
      {&listener, "box.tail1234.ts.net", login, ""},
      // Everything the tailnet listener takes came through the tailnet; a loopback name is refused.
      {&*tailnet, "box.tail1234.ts.net", login, "session tailnet owner@example.org"},
      {&*tailnet, "BOX.tail1234.ts.net:443", "", "session tailnet"},
      {&*tailnet, "localhost", login, ""},
      {&*tailnet, "127.0.0.1:" + std::to_string(tailnet->port()), "", ""},
      {&*tailnet, "tunnel.example.org", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.extra);
    auto fd = connect_to(c.on->port());
    send_raw(fd.get(), ws_upgrade_request("/v1/ws", c.host, c.extra));
    auto got = read_until_close(fd.get(), qm::testing::kEventually, true).bytes;
    fd.reset();
    ASSERT_TRUE(live_becomes(*c.on, 0));
    if (c.seen.empty()) {
      EXPECT_THAT(got, StartsWith("HTTP/1.1 421 Misdirected Request\r\n"));
      EXPECT_THAT(hub->taken(), ::testing::IsEmpty());
      continue;
    }
    EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(got, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    EXPECT_THAT(hub->taken(), ::testing::ElementsAre(c.seen));
  }
  stop_listener(*tailnet);
}

TEST_F(ServerTest, OriginMustBeTheHostItself) {
  std::string h = host_here();
  struct Case {
    std::string origin;
    bool passes;
  } cases[] = {
      {"http://" + h, true},          {"https://" + h, true},           {"HTTP://" + h, true},
      {"http://127.0.0.1:1", false},  {"ws://" + h, false},             {"http://" + h + "/", false},
      {"http://" + h + ".evil", false}, {"null", false},                {"", false},
  };
  for (const auto& c : cases) {
    auto answer = get("/healthz", "Host: " + h + "\r\nOrigin: " + c.origin + "\r\n");
    if (c.passes) {
      EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << c.origin;
    } else {
      EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden") << c.origin;
      EXPECT_EQ(body_of(answer), "cross-origin requests are not accepted");
    }
  }
}

TEST_F(ServerTest, RoutesAndRefusedMethods) {
  std::string host = "Host: " + host_here() + "\r\n";
  auto send = [&](const std::string& line, const std::string& extra = "") {
    return request(port, line + "\r\n" + host + extra + "\r\n");
  };
  EXPECT_EQ(body_of(send("GET /healthz?probe=1 HTTP/1.1")), "ok");
  EXPECT_EQ(status_line(send("GET /v1/info HTTP/1.1")), "HTTP/1.1 200 OK");
  send("GET /v1/files/T1?x HTTP/1.1");
  send("POST /v1/files/T2 HTTP/1.1", "Content-Length: 0\r\n");
  send("POST /v1/pair HTTP/1.1", "Content-Length: 5\r\n");
  EXPECT_THAT(hub->taken(), ::testing::ElementsAre("info", "file GET T1", "file POST T2", "pair 5"));
  for (const char* line : {"HEAD /healthz HTTP/1.1", "PUT /v1/pair HTTP/1.1", "POST / HTTP/1.1",
                           "DELETE /v1/files/T HTTP/1.1", "GET /v1/pair HTTP/1.1"}) {
    auto answer = send(line);
    if (std::string_view(line).starts_with("GET")) {
      // GET of a path no route takes is a page route.
      EXPECT_THAT(answer, HasSubstr("Content-Type: text/html; charset=utf-8")) << line;
      continue;
    }
    EXPECT_EQ(status_line(answer), "HTTP/1.1 405 Method Not Allowed") << line;
    EXPECT_EQ(body_of(answer), "method not allowed") << line;
  }
  // /v1/ws without an upgrade is a page route; an upgrade elsewhere is refused; another protocol is ignored.
  EXPECT_THAT(send("GET /v1/ws HTTP/1.1"), HasSubstr("<div id=\"root\"></div>"));
  EXPECT_THAT(send("GET /v1/ws HTTP/1.1", "Upgrade: h2c\r\n"), HasSubstr("<div id=\"root\"></div>"));
  for (const char* line : {"GET /v1/ws/x HTTP/1.1", "GET /v1/wss HTTP/1.1", "POST /v1/ws HTTP/1.1"}) {
    auto answer = send(line, "Upgrade: WebSocket\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 404 Not Found") << line;
    EXPECT_EQ(body_of(answer), "no such WebSocket");
  }
  auto fd = connect_to(port);
  send_raw(fd.get(), ws_upgrade_request("/v1/ws?v=2", host_here()));
  EXPECT_THAT(read_until_close(fd.get(), qm::testing::kEventually, true).bytes, StartsWith("HTTP/1.1 101 "));
}

TEST_F(ServerTest, FixedHeadersOnEveryStatus) {
  std::string fixed_tail =
      "Connection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
      "Cross-Origin-Opener-Policy: same-origin\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: " +
      build_csp(config::HubSettings{}) + "\r\nPermissions-Policy: camera=(self), microphone=(self), geolocation=()\r\n";
  std::string h = "Host: " + host_here() + "\r\n";
  struct Case {
    std::string raw;
    std::string head_start;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"},
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"},
      {"GET / HTTP/1.1\r\n" + h + "Origin: http://x\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
      {"GET /nope.js HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"},
      {"PUT / HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET / HTTP/1.1\r\nHost: x.org\r\n\r\n", "HTTP/1.1 421 Misdirected Request\r\n"},
      {"GET /v1/info HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
  };
  for (const auto& c : cases) {
    auto answer = request(port, c.raw);
    EXPECT_THAT(answer, StartsWith(c.head_start)) << c.raw;
    EXPECT_THAT(answer, HasSubstr(fixed_tail)) << c.raw;
  }
  EXPECT_THAT(request(port, cases[6].raw), HasSubstr("Cache-Control: no-store\r\n\r\n{\"box\":\"b\"}"));
}

TEST_F(ServerTest, PagePolicyFollowsTheSettingsPerConnection) {
  std::string raw = "GET /healthz HTTP/1.1\r\nHost: " + host_here() + "\r\n\r\n";
  EXPECT_THAT(request(port, raw), HasSubstr("connect-src 'self'; worker-src"));
  hub->settings.account_mode = config::AccountMode::required;
  hub->settings.issuer = "https://id.example.org:8443/realm/x";
  EXPECT_THAT(request(port, raw), HasSubstr("connect-src 'self' https://id.example.org:8443; worker-src"));
}

// Reads until `text` has come (true), the peer closes or `limit` passes.
bool read_until_text(int fd, std::string_view text, std::chrono::milliseconds limit = qm::testing::kEventually) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a connection is still open, at once.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST_F(ServerTest, ConnectionsNotSignedInShareSixteenTheOldestMakingRoomOnceItHadItsGrace) {
  // A route that has shown a credential is outside the share, however long it runs.
  auto ticketed = connect_to(port);
  send_raw(ticketed.get(), "GET /v1/held HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(read_until_text(ticketed.get(), "held"));
  // Silent connections, and upgraded ones whose session has not signed in: one share.
  std::vector<base::UniqueFd> held;
  for (std::uint32_t i = 0; i < kMaxUnsignedConnections; ++i) {
    held.push_back(connect_to(port));
    if (i % 2) send_raw(held.back().get(), ws_upgrade_request("/v1/ws", host_here()));
    ASSERT_TRUE(live_becomes(listener, i + 2));  // in order, so the first is the oldest
  }
  const auto all_held = std::chrono::steady_clock::now();
  ASSERT_TRUE(sessions_become(kMaxUnsignedConnections / 2));
  // While every one of them is still within its grace, a new one is closed without a byte.
  auto early = connect_to(port);
  auto refused = read_until_close(early.get());
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  EXPECT_TRUE(still_open(held[0].get()));

  std::this_thread::sleep_until(all_held + kSignInGrace);
  EXPECT_EQ(body_of(request(port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")), "ok");
  auto first = read_until_close(held[0].get());
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.bytes, "");
  // Only the oldest goes: the next, a session, has its answer and is still open.
  auto second = read_until_close(held[1].get(), std::chrono::milliseconds(100));
  EXPECT_FALSE(second.closed);
  EXPECT_THAT(second.bytes, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  // Once the request is over, the next but one ends the oldest session that has not signed in.
  ASSERT_TRUE(live_becomes(listener, kMaxUnsignedConnections));
  auto next = connect_to(port);
  auto next_but_one = connect_to(port);
  EXPECT_TRUE(read_until_close(held[1].get()).closed);
  EXPECT_TRUE(still_open(ticketed.get())) << "the ticketed route was closed";
  held.clear();
  ticketed.reset();
  next.reset();
  next_but_one.reset();
  EXPECT_TRUE(live_becomes(listener, 0));
}

// Whoever can open connections cannot keep a sign-in out, nor end a signed-in session: the
// unsigned ones make room (once they have had their grace) while fewer than 64 have signed in,
// and only then is a new one refused.
TEST_F(ServerTest, ASignInFindsRoomUntilSixtyFourHaveSignedIn) {
  auto sign_in = [&] {
    auto fd = connect_to(port);
    send_raw(fd.get(), ws_upgrade_request("/v1/ws", host_here()) + client_frame(0x1, "sign in"));
    EXPECT_TRUE(read_until_text(fd.get(), "sign in"));
    return fd;
  };
  const std::uint32_t first_signed = kMaxConnections - kMaxUnsignedConnections;
  std::vector<base::UniqueFd> signed_in, silent;
  for (std::uint32_t i = 0; i < first_signed; ++i) signed_in.push_back(sign_in());
  for (std::size_t i = 0; i < kMaxUnsignedConnections; ++i) {
    silent.push_back(connect_to(port));
    send_raw(silent.back().get(), ws_upgrade_request("/v1/ws", host_here()));
  }
  ASSERT_TRUE(live_becomes(listener, kMaxConnections));
  ASSERT_TRUE(sessions_become(kMaxConnections));
  // At the cap each sign-in, once the silent ones have had their grace, ends the oldest of them.
  std::this_thread::sleep_for(kSignInGrace);
  for (std::size_t i = 0; i < kMaxUnsignedConnections; ++i) {
    signed_in.push_back(sign_in());
    auto gone = read_until_close(silent[i].get());
    EXPECT_TRUE(gone.closed) << i;
  }
  ASSERT_TRUE(live_becomes(listener, kMaxConnections));
  // All 64 signed in: the next connection is closed without a byte, and every session lives.
  auto extra = connect_to(port);
  auto got = read_until_close(extra.get());
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  for (auto& fd : signed_in) {
    send_raw(fd.get(), client_frame(0x1, "still here"));
    EXPECT_TRUE(read_until_text(fd.get(), "still here"));
  }
  EXPECT_EQ(listener.live->load(), kMaxConnections);

  // One that leaves frees its slot; the next connection is served.
  signed_in.pop_back();
  ASSERT_TRUE(live_becomes(listener, kMaxConnections - 1));
  EXPECT_EQ(body_of(request(port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")), "ok");
  signed_in.clear();
  silent.clear();
  EXPECT_TRUE(live_becomes(listener, 0));
}

// Runs `fn` as another local user, on a thread of its own beside the listener's busy ones.
std::string as_other_user(const std::function<std::string()>& fn) {
  std::string out;
  EXPECT_EQ(qm::testing::run_as_nobody_thread([&] {
              out = fn();
              return 0;
            }),
            0);
  return out;
}

// Another local user's connections count against a share of their own: it cannot take the
// owner's room, and what it displaces once its share is full is its own.
TEST_F(ServerTest, AnotherUsersConnectionsHaveAShareOfTheirOwn) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "needs root to open connections as another user";
  std::vector<base::UniqueFd> owners;
  for (std::uint32_t i = 0; i < kMaxUnsignedConnections; ++i) owners.push_back(connect_to(port));
  ASSERT_TRUE(live_becomes(listener, kMaxUnsignedConnections));

  // The other user's side, one letter per finding: its whole share is served though the owner's
  // is full ("s"), one more is closed without a byte while they are young ("r"), and past
  // their grace a new one displaces its oldest ("d") and is served ("n").
  const std::string found = as_other_user([&] {
    std::string out;
    std::vector<base::UniqueFd> mine;
    for (std::size_t i = 0; i < kOtherUserUnsigned; ++i) mine.push_back(connect_to(port));
    const auto opened = std::chrono::steady_clock::now();
    auto one_more = connect_to(port);
    auto refused = read_until_close(one_more.get());
    if (refused.closed && refused.bytes.empty()) out += "r";
    bool served = true;
    for (auto& fd : mine) served = served && still_open(fd.get());
    if (served) out += "s";
    // The hub took them a moment after they connected: tried again until the oldest's grace is over.
    std::this_thread::sleep_until(opened + kSignInGrace);
    base::UniqueFd later;
    bool displaced = false;
    for (const auto by = std::chrono::steady_clock::now() + qm::testing::kEventually;
         !displaced && std::chrono::steady_clock::now() < by;) {
      later = connect_to(port);
      displaced = read_until_close(mine[0].get(), std::chrono::milliseconds(300)).closed;
    }
    if (displaced) out += "d";
    send_raw(later.get(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (body_of(read_until_close(later.get()).bytes) == "ok") out += "n";
    return out;
  });
  EXPECT_EQ(found, "rsdn");
  for (std::size_t i = 0; i < owners.size(); ++i) EXPECT_TRUE(still_open(owners[i].get())) << i;
  owners.clear();
  EXPECT_TRUE(live_becomes(listener, 0));
}

// The attack: 64 heads sent a byte at a time by another user, each reconnecting at once when
// closed. The owner's single connection must still be answered, and quickly.
TEST_F(ServerTest, DripFedHeadsDoNotKeepTheOwnerOut) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "needs root to open connections as another user";
  // The attackers run until told to stop, and a minute at most.
  std::atomic<bool> stop{false};
  std::thread attack([&] {
    (void)qm::testing::run_as_nobody_thread([&] {
      std::vector<std::thread> attackers;
      for (std::uint32_t i = 0; i < kMaxConnections; ++i) {
        attackers.emplace_back([&] {
          const std::string head = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(400, 'a');
          const auto until = std::chrono::steady_clock::now() + 2 * qm::testing::kEventually;
          while (!stop.load() && std::chrono::steady_clock::now() < until) {
            auto fd = connect_to(port);
            for (char c : head) {
              if (stop.load() || ::send(fd.get(), &c, 1, MSG_NOSIGNAL) != 1) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
        });
      }
      for (auto& t : attackers) t.join();
      return 0;
    });
  });
  // Their share taken (a closed one holds its slot a moment longer, until its thread has ended).
  const auto taken_by = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (listener.live->load() < kOtherUserUnsigned && std::chrono::steady_clock::now() < taken_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(listener.live->load(), kOtherUserUnsigned);
  // Served at once from the owner's own room, not by an attacker's head running out of time (ten
  // seconds), however busy the machine.
  const auto quickly = std::chrono::seconds(8);
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto fd = connect_to(port);
    send_raw(fd.get(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto got = read_until_close(fd.get(), quickly);
    EXPECT_EQ(body_of(got.bytes), "ok") << "try " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, quickly);
  }
  stop.store(true);
  attack.join();
  EXPECT_TRUE(live_becomes(listener, 0));
}

TEST_F(ServerTest, EveryWayOutReleasesTheSlot) {
  std::string h = "Host: " + host_here() + "\r\n";
  // Answered, refused, silently closed (bad head, too big, peer gone), a WebSocket session over.
  request(port, "GET /healthz HTTP/1.1\r\n" + h + "\r\n");
  request(port, "GET / HTTP/1.1\r\nHost: x.org\r\n\r\n");
  request(port, "BAD\r\n\r\n");
  request(port, "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n");
  connect_to(port).reset();
  {
    auto fd = connect_to(port);
    send_raw(fd.get(), ws_upgrade_request("/v1/ws", host_here()));
    read_until_close(fd.get(), std::chrono::milliseconds(200));
  }
  {
    auto fd = connect_to(port);
    send_raw(fd.get(), "GET /v1/ws HTTP/1.1\r\n" + h + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    auto got = read_until_close(fd.get());
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "") << "an upgrade without a key starts no session";
  }
  EXPECT_TRUE(live_becomes(listener, 0));
  EXPECT_EQ(hub->sessions.load(), 1);
}

TEST_F(ServerTest, OversizedHeadIsClosedWithoutAnAnswer) {
  auto fd = connect_to(port);
  send_raw(fd.get(), "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(kMaxHeadBytes, 'a'));
  auto got = read_until_close(fd.get());
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
}

TEST_F(ServerTest, HalfAHeadIsClosedAfterTenSeconds) {
  auto fd = connect_to(port);
  auto start = std::chrono::steady_clock::now();
  send_raw(fd.get(), "GET /healthz HTTP/1.1\r\nHost: local");
  auto got = read_until_close(fd.get(), std::chrono::seconds(10) + 2 * qm::testing::kLateness);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LE(took, std::chrono::seconds(10) + qm::testing::kLateness);
}

TEST_F(ServerTest, HeadArrivingInPiecesIsServed) {
  auto fd = connect_to(port);
  send_raw(fd.get(), "GET /healthz HT");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_raw(fd.get(), "TP/1.1\r\nHost: localhost\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_raw(fd.get(), "\r\n");
  EXPECT_EQ(body_of(read_until_close(fd.get()).bytes), "ok");
}

TEST(AcceptLoop, OutOfDescriptorsPausesAndThenServes) {
  // The server runs in a child whose descriptors run out; this process is its client.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Closed by this process once it has its answer: the child serves until then.
  int done_fds[2];
  ASSERT_EQ(::pipe(done_fds), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(done_fds[1]);
    auto hub = std::make_shared<RecordingHub>();
    auto l = start_listener(hub, "127.0.0.1", 0);
    if (!l) ::_exit(2);
    // One request first, so that every thread is up and the sanitizers' one-time checks (which
    // need descriptors of their own) are behind us.
    if (body_of(request(l->port(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")) != "ok") ::_exit(5);
    if (!live_becomes(*l, 0)) ::_exit(6);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low{std::min<rlim_t>(256, old.rlim_cur), old.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    std::uint16_t port = l->port();
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
    auto cpu = [] {
      rusage u{};
      ::getrusage(RUSAGE_SELF, &u);
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    long before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    long spent_us = cpu() - before;
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    pollfd done{done_fds[0], POLLIN, 0};
    (void)::poll(&done, 1, static_cast<int>(std::chrono::milliseconds(qm::testing::kEventually).count()));
    ::_exit(spent_us < 200000 ? 0 : 1);
  }
  std::uint16_t port = 0;
  pollfd p{pipe_fds[0], POLLIN, 0};
  std::string answer;
  if (::poll(&p, 1, 20000) == 1 && ::read(pipe_fds[0], &port, sizeof port) == sizeof port) {
    // The first takes the descriptor the waiting accept had reserved and holds it with a head
    // that never ends; the second waits in the queue while the server has no descriptor for it.
    auto holder = connect_to(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto fd = connect_to(port);
    send_raw(fd.get(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    answer = read_until_close(fd.get()).bytes;
  }
  ::close(done_fds[0]);
  ::close(done_fds[1]);
  int rc = qm::testing::reap_child(pid);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(rc, 0) << "1: the accept loop spun while out of descriptors";
  EXPECT_EQ(body_of(answer), "ok");
}

TEST(StopListener, LaterConnectionsAreNotServed) {
  auto hub = std::make_shared<RecordingHub>();
  auto l = start_listener(hub, "127.0.0.1", 0);
  ASSERT_TRUE(l);
  stop_listener(*l);
  auto fd = connect_to(l->port());
  if (fd) {
    send_raw(fd.get(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(read_until_close(fd.get(), std::chrono::seconds(2)).bytes, "");
  }
}

}  // namespace
}  // namespace qm::hub
