/*
 * Tests the WebSocket client against the Node server of tls_fake_server.mjs: handshake refusals
 * and their messages, a blocking send made before the connection turns waitable, non-blocking
 * flush under back-pressure, the waker that cuts a wait short, the message size limit and the
 * close frame. The waitable client is driven by polling, where recv gives Idle when nothing is
 * buffered and the caller waits on the connection between calls.
 */
#include "qm-hub/net/ws_client.hpp"

#include <gtest/gtest.h>

#include "tls_test_support.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;

// The Node server of tls_fake_server.mjs (https and wss with the test CA).
struct WssFixture : ::testing::Test {
  // pki is declared before server, so the test CA exists before the server starts with its
  // certificate. The port comes from the server's "PORT" line.
  const TestPki& pki = TestPki::get();
  testing::PortServer server{{QM_NODE, QM_TLS_FAKE_SERVER, pki.server_cert, pki.server_key}, "/", "PORT"};
  std::string url(std::string_view path) { return "wss://localhost:" + std::to_string(server.port()) + std::string(path); }

  // Connects with an extra header and a 5-second limit, checks for status 101, then turns the
  // client waitable. Any failure is recorded and null is returned, so callers assert on the
  // pointer.
  std::unique_ptr<WsClient> connect_waitable(std::string_view path) {
    auto conn = ws_connect(url(path), {{"X-Test", "1"}}, 5s);
    EXPECT_TRUE(conn.has_value()) << conn.error();
    if (!conn) return nullptr;
    EXPECT_EQ(conn->handshake.status, 101);
    auto waitable = WsClient::make_waitable(std::move(conn->client));
    EXPECT_TRUE(waitable.has_value());
    return waitable ? std::move(*waitable) : nullptr;
  }
};

// The next outcome that is not Idle or Alive, waiting in between.
RecvOutcome next_message(WsClient& c, std::chrono::milliseconds limit = qm::testing::kEventually) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    RecvOutcome r = c.recv();
    if (!std::holds_alternative<RecvIdle>(r) && !std::holds_alternative<RecvAlive>(r)) return r;
    c.wait(100ms, false);
  }
  return RecvIdle{};
}

// An accept key that does not match is reported with the URL. An https URL is refused before
// connecting. A header value holding a newline is refused with no URL in the message.
TEST_F(WssFixture, AWrongAcceptKeyFailsWithTheUrlAndTheHandshakeText) {
  auto conn = ws_connect(url("/bad-accept"), {}, 5s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error(), url("/bad-accept") + ": the server's accept key is wrong");
  auto https = ws_connect("https://localhost:1/", {}, 5s);
  EXPECT_EQ(https.error(), "https://localhost:1/: not a ws(s) URL");
  auto header = ws_connect(url("/echo"), {{"X-Bad", "a\nb"}}, 5s);
  EXPECT_EQ(header.error(), "a header name or value is not valid");
}

TEST_F(WssFixture, BlockingSendThenWaitableEchoAndIdle) {
  auto conn = ws_connect(url("/echo"), {}, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  // Sent while the client still blocks. Its echo is read only after the switch to waitable, so
  // data that arrives before the switch is still delivered.
  ASSERT_TRUE(ws_send(*conn->client, OutText{"first"}));
  auto client = WsClient::make_waitable(std::move(conn->client));
  ASSERT_TRUE(client.has_value());
  WsClient& c = **client;
  auto first = next_message(c);
  ASSERT_TRUE(std::holds_alternative<RecvText>(first));
  EXPECT_EQ(std::get<RecvText>(first).text, "first");
  // Nothing more to read: Idle, at once.
  EXPECT_TRUE(std::holds_alternative<RecvIdle>(c.recv()));
  // 200000 bytes may need several flushes. flush gives true once everything is written, and the
  // wait between tries asks for writability.
  ASSERT_TRUE(c.send(OutBinary{std::string(200000, 'z')}));
  for (int i = 0; i < 100; ++i) {
    auto done = c.flush();
    ASSERT_TRUE(done.has_value());
    if (*done) break;
    c.wait(100ms, true);
  }
  auto echoed = next_message(c);
  ASSERT_TRUE(std::holds_alternative<RecvBinary>(echoed));
  EXPECT_EQ(std::get<RecvBinary>(echoed).bytes.size(), 200000u);
}

// A wake from another thread after 100 ms must end a longer wait early.
TEST_F(WssFixture, AWakeEndsTheWaitAtOnce) {
  auto c = connect_waitable("/echo");
  ASSERT_TRUE(c);
  auto waker = c->waker();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    waker->wake();
  });
  auto start = std::chrono::steady_clock::now();
  c->wait(100ms + 2 * qm::testing::kLateness, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms + qm::testing::kLateness);
  t.join();
  // Five wakes before the wait: one early return, then the wait sleeps again.
  for (int i = 0; i < 5; ++i) waker->wake();
  c->wait(10s, false);
  start = std::chrono::steady_clock::now();
  c->wait(200ms, false);
  // Lasting at least 150 ms shows the five earlier wakes were used up together.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// The server prints STALLED once it stops reading. 1 MiB sends then pile up until a flush reports
// bytes pending, at most 64 times, and each flush must return within kLateness.
TEST_F(WssFixture, FlushGivesFalseWhileTheServerDoesNotRead) {
  auto c = connect_waitable("/stall");
  ASSERT_TRUE(c);
  ASSERT_EQ(server.read_line(base::Deadline::after(10s)), "STALLED");
  const std::string piece(1 << 20, 'q');
  bool saw_false = false;
  for (int i = 0; i < 64 && !saw_false; ++i) {
    ASSERT_TRUE(c->send(OutBinary{piece}));
    auto start = std::chrono::steady_clock::now();
    auto done = c->flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, qm::testing::kLateness);  // never blocks
    ASSERT_TRUE(done.has_value()) << done.error();
    saw_false = !*done;
  }
  EXPECT_TRUE(saw_false);
}

// kMaxWsClientMessage bytes arrive whole, while one byte more ends the connection as Closed with
// nothing delivered.
TEST_F(WssFixture, MessagesOver4MiBAreRefusedAndExactly4MiBArrive) {
  auto exact = connect_waitable("/send/" + std::to_string(kMaxWsClientMessage));
  ASSERT_TRUE(exact);
  auto got = next_message(*exact);
  ASSERT_TRUE(std::holds_alternative<RecvBinary>(got));
  EXPECT_EQ(std::get<RecvBinary>(got).bytes.size(), kMaxWsClientMessage);

  auto over = connect_waitable("/send/" + std::to_string(kMaxWsClientMessage + 1));
  ASSERT_TRUE(over);
  EXPECT_TRUE(std::holds_alternative<RecvClosed>(next_message(*over)));
}

TEST_F(WssFixture, CloseSendsACloseFrameWithoutStatus) {
  auto c = connect_waitable("/echo");
  ASSERT_TRUE(c);
  // A reason text is passed, yet the server must see no status code.
  c->close("bye");
  // 1005: the close frame carried no status code.
  EXPECT_EQ(server.read_line(base::Deadline::after(10s)), "CLOSE 1005");
}

}  // namespace
}  // namespace qm::hub
