/*
 * Tests the hub's HTTP client: URL parsing and address labels, the refusals made before anything
 * is connected, the exact bytes of request heads, reply framing (lengths, chunks, unframed bodies,
 * interim and 304 replies), the chunked reader fed in pieces, time-outs and stops from another
 * thread, the text of JSON reply errors, and TLS trust. Most tests talk to a ScriptedServer built
 * from a list of replies, which the tables use one per request in order, and read back what
 * arrived through its requests(). The TLS tests use openssl s_server, and some run a fresh helper
 * process so that the trust store is read under a chosen environment.
 */
#include "qm-hub/net/http_client.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "qm-base/subprocess.hpp"
#include "qm-proto/json_value.hpp"
#include "tls_test_support.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::TestPki;

TEST(ParseUrl, TheEdgeCasesAsOneTable) {
  struct Case {
    std::string url;
    std::string host, path;
    std::uint16_t port;
    bool tls;
    std::string label;
  };
  const Case good[] = {
      {"https://hub.test", "hub.test", "/", 443, true, "hub.test"},
      {"https://hub.test:443/x", "hub.test", "/x", 443, true, "hub.test"},
      {"https://hub.test:8443/a?b=1", "hub.test", "/a?b=1", 8443, true, "hub.test:8443"},
      {"https://hub.test:8443?b=1", "hub.test", "/?b=1", 8443, true, "hub.test:8443"},
      {"wss://[::1]:9000", "::1", "/", 9000, true, "[::1]:9000"},
      {"http://[::1]:8080/v1", "::1", "/v1", 8080, false, "[::1]:8080"},
      {"ws://127.0.0.1", "127.0.0.1", "/", 80, false, "127.0.0.1"},
      {"http://h:+81/#f", "h", "/#f", 81, false, "h:81"},
      {"https://[::1]/x", "::1", "/x", 443, true, "[::1]"},
      {"https://[::1]:443", "::1", "/", 443, true, "[::1]"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, (ParsedUrl{c.host, c.path, c.port, c.tls}));
    EXPECT_EQ(address_label(*parsed), c.label);
  }

  // Each error starts with the URL as given. The scheme is matched case-sensitively, so "HTTPS" is
  // refused. 70000 is above 65535, and an empty, negative or trailing-text port is a bad port. An
  // empty host, "[]" included, has no host.
  const std::pair<std::string, std::string> bad[] = {
      {"hub.test/x", "hub.test/x: no scheme"},
      {"ftp://x/y", "ftp://x/y: the scheme \"ftp\" is not supported"},
      {"HTTPS://hub.test", "HTTPS://hub.test: the scheme \"HTTPS\" is not supported"},
      {"https://me:pw@hub.test/", "https://me:pw@hub.test/: a URL with credentials in it is not accepted"},
      {"https://hub.test:70000/", "https://hub.test:70000/: bad port"},
      {"https://hub.test:/", "https://hub.test:/: bad port"},
      {"https://hub.test:-1", "https://hub.test:-1: bad port"},
      {"https://hub.test:443x", "https://hub.test:443x: bad port"},
      {"https://:x", "https://:x: bad port"},
      {"https://:443", "https://:443: no host"},
      {"https://[]/", "https://[]/: no host"},
      // Callers fill urls from outside replies: these would split the request line.
      {"https://hub.test/a b", "https://hub.test/a b: the URL holds a space or a control character"},
      {"https://hub.test/a\r\nX: 1", "https://hub.test/a\r\nX: 1: the URL holds a space or a control character"},
      {"wss://hub.test/\x7f", "wss://hub.test/\x7f: the URL holds a space or a control character"},
  };
  for (const auto& [url, error] : bad) {
    SCOPED_TRACE(url);
    auto parsed = parse_url(url);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), error);
  }
}

// Each refusal happens before connecting. Plain http to a name other than this machine is refused
// without resolving it; a header value with CR LF and a ws URL are refused as well. The server's
// empty request list proves that none of them reached it. "localhost" then counts as this machine.
TEST(HttpRequest, PlainOnlyToThisMachineAndNothingIsConnectedBeforeTheChecks) {
  // The name does not resolve: a resolver error would show that a lookup was tried.
  auto r = http_request("GET", "http://no-such-host.invalid:8080/x", {}, std::nullopt, 2s, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no-such-host.invalid:8080: without TLS only this machine may be the other end (use https or wss)");

  ScriptedServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto broken = http_request("GET", base + "/", {{"X-A", "1\r\nX-B: 2"}}, std::nullopt, 2s, 100);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "a header holds a line break");
  auto ws = http_request("GET", "ws://127.0.0.1:1/", {}, std::nullopt, 2s, 100);
  EXPECT_EQ(ws.error(), "ws://127.0.0.1:1/: not an http(s) URL");
  EXPECT_TRUE(server.requests().empty());

  auto ok = http_request("GET", "http://localhost:" + std::to_string(server.port()), {}, std::nullopt, 2s, 100);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 204);
}

// Three replies for three requests, taken in order, so requests[i] is the head of the i-th call.
TEST(HttpRequest, RequestHeadsAsSent) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\n\r\n"}, {"HTTP/1.1 200 OK\r\n\r\n"}, {"HTTP/1.1 200 OK\r\n\r\n"}});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(http_request("GET", base + "?b=1", {{"X-One", "1"}, {"X-Two", "2"}}, std::nullopt, 2s, 100));
  ASSERT_TRUE(http_request("POST", base + "/a?b=1", {}, std::string_view(), 2s, 100));
  ASSERT_TRUE(post_json(base + "/j", {{"Authorization", "Bearer t"}}, proto::Value(proto::Object{{"a", 1}}), 2s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The fixed head order is request line, Host with port, Connection close, Accept, User-Agent,
  // and then the caller's headers in their given order. A GET with no body sends no
  // Content-Length.
  EXPECT_EQ(requests[0], "GET /?b=1 HTTP/1.1\r\n" + host +
                             "Connection: close\r\nAccept: */*\r\nUser-Agent: quellmark-hub\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");
  // An empty body, as opposed to none, still sends "Content-Length: 0".
  EXPECT_EQ(requests[1], "POST /a?b=1 HTTP/1.1\r\n" + host +
                             "Connection: close\r\nAccept: */*\r\nUser-Agent: quellmark-hub\r\nContent-Length: 0\r\n\r\n");
  // post_json serializes without spaces, so {"a":1} is 7 bytes; Content-Type and the length follow
  // the caller's headers.
  EXPECT_TRUE(requests[2].ends_with("Authorization: Bearer t\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 7\r\n\r\n{\"a\":1}"))
      << requests[2];
}

// A case succeeds when error is empty. header, when set, is the expected value of X-A; status
// defaults to 200.
TEST(HttpRequest, ReplyFramingAsOneTable) {
  struct Case {
    std::string name;
    std::string reply;
    std::size_t max_body;
    std::string body;   // expected when error is empty
    std::string error;  // expected failure, or a prefix of it ending in "*"
    std::string header = {};
    std::uint16_t status = 200;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hex, and extensions after ";" are ignored. Chunked is found case-insensitively
  // as the last coding of a list. Data may contain "\r\n\r\n" because the size, not a marker, ends
  // a chunk. "+3" is a valid length, while "3x" is treated as no length, so the body runs to the
  // end of the stream. A 103 reply is skipped for the one after it. A 304 has no body despite its
  // Content-Length of 50.
  const Case cases[] = {
      {"chunks with an extension", chunked + "4\r\nWiki\r\n5;ext=\"x\"\r\npedia\r\n0\r\n\r\n", 100, "Wikipedia", ""},
      {"framing names in any case", ok + "transfer-encoding: gzip, CHUNKED\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", 100, "Wiki", ""},
      {"chunk data holding the end marker", chunked + "7\r\na0\r\n\r\nb\r\n2\r\nxy\r\n0\r\n\r\n", 100, "a0\r\n\r\nbxy", ""},
      {"trailers are not read", chunked + "1\r\nz\r\n0\r\nX-T: 1\r\n", 100, "z", ""},
      {"a chunk size that is not hex", chunked + "zz\r\nab\r\n", 100, "", "bad chunk size"},
      {"chunk data cut short", chunked + "5\r\nab", 100, "", "truncated chunked reply"},
      {"no size-0 chunk", chunked + "4\r\nWiki\r\n", 100, "", "bad chunked reply"},
      {"decoded chunks over the limit", chunked + "6\r\nabcdef\r\n0\r\n\r\n", 5, "", "the reply is longer than 5 bytes"},
      {"body of exactly max_body", ok + "Content-Length: 10\r\n\r\n0123456789", 10, "0123456789", ""},
      {"body one over max_body", ok + "Content-Length: 11\r\n\r\n0123456789a", 10, "", "the reply is longer than 10 bytes"},
      {"unframed body one over", ok + "\r\n0123456789a", 10, "", "the reply is longer than 10 bytes"},
      {"unframed body ends with the stream", ok + "X-A:  v \r\n\r\nhello", 100, "hello", "", "v"},
      {"length with a plus", ok + "Content-Length: +3\r\n\r\nabc", 100, "abc", ""},
      {"length not a number reads to the end", ok + "Content-Length: 3x\r\n\r\nabcdef", 100, "abcdef", ""},
      {"bytes beyond the length are not kept", ok + "Content-Length: 3\r\n\r\nabcdef", 100, "abc", ""},
      {"stream ends before the length", ok + "Content-Length: 10\r\n\r\nabc", 100, "",
       "the server closed the connection before the end of the reply"},
      {"stream ends before the head", "HTTP/1.1 200 OK\r\n", 100, "", "the server closed the connection before the reply"},
      {"a head of 70,000 bytes", ok + "X-Long: " + std::string(70000, 'a'), 100, "", "the reply's head is too long"},
      {"not a reply", "SSH-2.0-x\r\n\r\n", 100, "", "bad reply: *"},
      {"an interim reply before the real one", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
       "Content-Length: 2\r\n\r\nhi", 100, "hi", ""},
      {"a 304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", 100, "", "", "", 304},
  };
  // All replies go to one server in table order, so the cases must run in that same order.
  std::vector<ScriptedServer::Reply> replies;
  for (const auto& c : cases) replies.push_back({c.reply});
  ScriptedServer server(replies);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request("GET", url, {}, std::nullopt, 5s, c.max_body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      if (!c.header.empty()) {
        EXPECT_EQ(r->header("x-a"), c.header);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      // A trailing "*" makes the expected text a prefix, for "bad reply: " followed by the
      // parser's own words.
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

// The reader sees a body in whatever pieces the network gives: every cut must read the same.
TEST(ChunkedReader, AnyTwoPiecesReadAsTheWhole) {
  // Successful and failing bodies alike. Every cut from 0 to the full size, both ends included,
  // splits a body into two feeds, and the result or error must equal what decode_chunked gives for
  // the whole.
  const std::string bodies[] = {
      "4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n",
      "7\r\na0\r\n\r\nb\r\n0\r\nTrailer: 1\r\n\r\n",
      "A\r\n0123456789\r\n+1\r\nz\r\n0\r\n",
      "5\r\nab",
      "zz\r\n",
      "3\r\nabc\r\n",
      "0",
  };
  for (const auto& raw : bodies) {
    auto whole = decode_chunked(raw);
    for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
      SCOPED_TRACE(::testing::PrintToString(raw) + " cut at " + std::to_string(cut));
      ChunkedReader reader;
      reader.feed(std::string_view(raw).substr(0, cut));
      reader.feed(std::string_view(raw).substr(cut));
      auto done = reader.finish();
      ASSERT_EQ(done.has_value(), whole.has_value());
      if (done) {
        EXPECT_EQ(reader.body(), *whole);
      } else {
        EXPECT_EQ(done.error(), whole.error());
      }
    }
  }
  // "A" is hex for 10 bytes and "+1" is read as 1, giving "0123456789z". The last chunk "0\r\n"
  // ends the body without a closing blank line.
  EXPECT_EQ(decode_chunked("A\r\n0123456789\r\n+1\r\nz\r\n0\r\n").value_or("?"), "0123456789z");
  // A size-0 chunk with no line end after it, or no size-0 chunk at all, is not a complete chunked
  // body.
  EXPECT_EQ(decode_chunked("0").error(), "bad chunked reply");
  EXPECT_EQ(decode_chunked("3\r\nabc\r\n").error(), "bad chunked reply");
}

// The second constructor argument serves TLS. With no framing, the peer closing the connection
// ends the body; with Content-Length 20 and only 4 bytes sent, the same close is a read error.
TEST(HttpRequest, ATlsPeerDroppingTheConnectionEndsAnUnframedBody) {
  TestPki::get();
  ScriptedServer server({{"HTTP/1.1 200 OK\r\n\r\nall of it"}, {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\npart"}}, true);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto whole = http_request("GET", url, {}, std::nullopt, 5s, 100);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->body, "all of it");
  // With a length the same drop is a broken reply.
  auto cut = http_request("GET", url, {}, std::nullopt, 5s, 100);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("read: ")) << cut.error();
}

TEST(HttpRequest, AReplyThatNeverComesEndsAtTheTimeOut) {
  // The second field keeps the connection open after sending 2 of the 5 bytes, so only the 300 ms
  // time-out can end the call.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true}});
  auto start = std::chrono::steady_clock::now();
  auto r = http_request("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, std::nullopt, 300ms, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("read: ")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + qm::testing::kLateness);
}

// A stop asked from another thread while the request waits: the call ends at once, long before
// its time-out, whether the reply's head or its body is awaited, plain or over TLS.
TEST(HttpRequest, AStopCutsTheRequestShort) {
  // As the hub does: TLS may try to send its alert on the socket the stop shut.
  ::signal(SIGPIPE, SIG_IGN);
  TestPki::get();
  struct Case {
    std::string name;
    std::string held;  // what the server sends before it goes quiet
    bool tls;
  };
  // A stop while the head is awaited, while the body is awaited, and while the head is awaited
  // over TLS.
  for (const auto& c : std::vector<Case>{{"no head", "", false},
                                         {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", false},
                                         {"no head over TLS", "", true}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{c.held, true}}, c.tls);
    const std::string url = (c.tls ? "https://" : "http://") + std::string("127.0.0.1:") + std::to_string(server.port()) + "/";
    std::stop_source stop;
    // Stops only after the server has seen the request, or after kEventually at the latest, so the
    // stop lands while the request is waiting.
    std::jthread asker([&] {
      for (auto end = std::chrono::steady_clock::now() + qm::testing::kEventually;
           server.requests().empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // A time-out of 600 s, so only the stop can end the call within the bound checked below.
    auto r = http_request("GET", url, {}, std::nullopt, 600s, 100, stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kRequestStopped);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, qm::testing::kEventually + qm::testing::kLateness);
  }
  // Asked before: nothing is connected.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  std::stop_source stop;
  stop.request_stop();
  // Stopped before the call: the server must get no request at all.
  auto r = http_request("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, std::nullopt, 5s, 100,
                        stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kRequestStopped);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ParseJsonReply, CutsTheBodyInItsText) {
  HttpReply reply;
  reply.body = R"({"a": [1, 2]})";
  auto v = parse_json_reply(reply);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_object());
  // 300 readable bytes and then a byte that is not UTF-8. The error shows the body cut to 199
  // characters and an ellipsis.
  reply.body = std::string(300, 'x') + "\xff";
  auto bad = parse_json_reply(reply);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("not JSON (")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with("): " + std::string(199, 'x') + "\u2026")) << bad.error();
}

// ---- TLS against openssl s_server ----

struct SServerFixture : ::testing::Test {
  const TestPki& pki = TestPki::get();
  qm::testing::TempDir www;
  // The served file, 15 bytes long, which is why the helper later prints "status 200 15".
  void SetUp() override { qm::testing::write_file(www / "hello.txt", "hello over TLS\n"); }
};

TEST_F(SServerFixture, TrustedThroughSslCertFileForANameAndForAnIp) {
  // The server certificate is accepted for both the IP literal and the name "localhost".
  auto server = testing::start_s_server(www.path(), pki.server_cert, pki.server_key);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = http_request("GET", "https://" + host + ":" + std::to_string(server.port()) + "/hello.txt", {},
                          std::nullopt, 5s, 1000);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello over TLS\n");
  }
}

TEST_F(SServerFixture, ACertificateForAnotherNameFails) {
  auto server = testing::start_s_server(www.path(), pki.other_cert, pki.other_key);
  auto r = http_request("GET", "https://localhost:" + std::to_string(server.port()) + "/hello.txt", {}, std::nullopt,
                        5s, 1000);
  ASSERT_FALSE(r.has_value());
  // The verification failure surfaces from the write step, so the error starts "write: ".
  EXPECT_TRUE(r.error().starts_with("write: certificate verify failed")) << r.error();
}

TEST_F(SServerFixture, TwoThreadsMakingTheFirstConnectionShareOneConfiguration) {
  auto server = testing::start_s_server(www.path(), pki.server_cert, pki.server_key);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello.txt";
  // Each thread records the shared TLS configuration it obtained, so both results can be compared
  // as pointers.
  ssl_ctx_st* seen[2] = {nullptr, nullptr};
  bool ok[2] = {false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = shared_tls_config().value_or(nullptr);
      ok[i] = http_request("GET", url, {}, std::nullopt, 5s, 1000).has_value();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  // s_server takes one connection at a time; both are served in turn.
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

// A fresh process, so that the trust store is read under the given environment.
base::RunResult fetch_in_process(const std::string& url, std::vector<std::string> env, int count = 1) {
  base::RunSpec request;
  request.spawn.argv = {QM_NET_FETCH, url, std::to_string(count)};
  env.push_back("PATH=/usr/bin:/bin");
  request.spawn.env = env;
  request.deadline = base::Deadline::after(30s);
  auto run = base::run(request);
  EXPECT_TRUE(run.has_value());
  return run.value_or(base::RunResult{});
}

TEST_F(SServerFixture, WithoutTheTestCaNothingIsTrusted) {
  auto server = testing::start_s_server(www.path(), pki.server_cert, pki.server_key);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello.txt";
  // The machine's own store, whatever it holds, does not know the test CA.
  auto system = fetch_in_process(url, {});
  EXPECT_FALSE(system.status.success());
  // Which error appears depends on the machine: a store with roots fails verification, an empty
  // store has no roots.
  EXPECT_TRUE(system.out.starts_with("error: write: certificate verify failed") ||
              system.out.starts_with("error: no root certificates"))
      << system.out;
  // A store without any certificate: the failure stays for the process.
  auto none = fetch_in_process(url, {"SSL_CERT_FILE=" + (www / "missing.pem"), "SSL_CERT_DIR=" + (www / "missing")}, 2);
  const std::string line = "error: no root certificates were found on this machine, so HTTPS cannot be checked\n";
  EXPECT_EQ(none.out, line + line);
  // The same CA through SSL_CERT_DIR (a hashed directory) is trusted.
  testing::run_checked({"openssl", "rehash", pki.dir.path()}, pki.dir.path());
  auto by_dir = fetch_in_process(url, {"SSL_CERT_FILE=" + (www / "missing.pem"), "SSL_CERT_DIR=" + pki.dir.path()});
  EXPECT_TRUE(by_dir.out.starts_with("status 200 15 ")) << by_dir.out;
}

TEST(ConnectStream, AnIpV6LiteralConnectsToItsPort) {
  // Nothing listens on the port: the failure names the label, so the address and port were used.
  auto r = connect_stream(*parse_url("http://[::1]:9"), 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("[::1]:9: ")) << r.error();
}

}  // namespace
}  // namespace qm::hub
