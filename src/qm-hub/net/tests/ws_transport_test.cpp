/*
 * Exercises WsTransport over real loopback TCP connections: a helper wraps the accepted end in a
 * server transport, and each test writes raw client frames to the other end and reads back raw
 * bytes. recv is driven in a bounded loop that sleeps in wait on Idle (and, by default, Alive)
 * outcomes, so tests see messages, closes and pings in the order they arrive. Cases cover fragment
 * joining, the limits and rule breaks that close a connection, flush against a reader that stops,
 * waking, and the fan-out path through an IoPool, whose frames must match ws_server_text_frame
 * byte for byte.
 */
#include "qm-hub/net/ws_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net_test_support.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using testing::client_frame;
using Clock = std::chrono::steady_clock;
using qm::testing::kLateness;

// A transport over a real loopback TCP connection, with the raw client end beside it.
struct Pair {
  std::unique_ptr<WsTransport> server;
  base::UniqueFd client;
};

// Binding with a zeroed sin_port lets the kernel pick a free loopback port, which getsockname
// reads back. The listener is a local, so it closes on return, after its one accepted connection.
// With a null pool the transport never joins the fan-out.
Pair make_pair_of_ends(IoPool* pool = nullptr) {
  base::UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(lfd.get(), 1), 0);
  EXPECT_EQ(::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  Pair p;
  // The connect completes against the backlog of one before accept4 runs, so no second thread is
  // needed.
  p.client = testing::connect_to(ntohs(a.sin_port));
  base::UniqueFd conn(::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto t = build_ws_transport(std::move(conn), pool);
  EXPECT_TRUE(t);
  p.server = std::move(*t);
  return p;
}

// Reads what has arrived at the client within `limit`.
std::string client_read(int fd, std::chrono::milliseconds limit = 200ms) {
  std::string out;
  auto end = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 20 ms slices; once some bytes have arrived, one quiet slice ends the read, so a
    // burst returns soon instead of after the whole limit, while nothing yet keeps it polling
    // until the limit.
    if (::poll(&p, 1, 20) <= 0) {
      if (!out.empty()) break;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // End of stream (0) or an error also ends the read with what was gathered.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// recv until something other than Idle/Alive, within a bound.
RecvOutcome recv_next(WsTransport& t, bool alive_counts = false) {
  // At most 200 tries with a 10 ms wait each, about two seconds, after which RecvIdle stands for
  // "nothing came"; alive_counts lets RecvAlive through for the ping test.
  for (int i = 0; i < 200; ++i) {
    auto r = t.recv();
    if (std::holds_alternative<RecvIdle>(r) || (!alive_counts && std::holds_alternative<RecvAlive>(r))) {
      t.wait(10ms, false);
      continue;
    }
    return r;
  }
  return RecvIdle{};
}

TEST(WsTransport, MessagesFragmentsAndOneAtATime) {
  auto p = make_pair_of_ends();
  // With nothing sent yet, recv reports Idle, not Closed.
  EXPECT_TRUE(std::holds_alternative<RecvIdle>(p.server->recv()));
  // Four frames in one write: text, a two-byte binary with a NUL, then a text message split into a
  // non-final fragment and a final continuation (opcode 0), which recv hands out joined as "frag",
  // one message per call.
  testing::send_raw(p.client.get(), client_frame(1, "one") + client_frame(2, std::string("\0\1", 2)) +
                                        client_frame(1, "fr", false) + client_frame(0, "ag", true));
  auto a = recv_next(*p.server);
  ASSERT_TRUE(std::holds_alternative<RecvText>(a));
  EXPECT_EQ(std::get<RecvText>(a).text, "one");
  auto b = recv_next(*p.server);
  ASSERT_TRUE(std::holds_alternative<RecvBinary>(b));
  EXPECT_EQ(std::get<RecvBinary>(b).bytes, std::string("\0\1", 2));
  auto c = recv_next(*p.server);
  ASSERT_TRUE(std::holds_alternative<RecvText>(c));
  EXPECT_EQ(std::get<RecvText>(c).text, "frag");
}

TEST(WsTransport, PingIsAliveAndItsPongGoesOutWithTheNextRecv) {
  auto p = make_pair_of_ends();
  testing::send_raw(p.client.get(), client_frame(9, "hi"));
  // The ping shows as Alive only when alive_counts is set.
  auto r = recv_next(*p.server, true);
  EXPECT_TRUE(std::holds_alternative<RecvAlive>(r));
  (void)p.server->recv();
  // An unmasked final pong frame that echoes the ping's two payload bytes.
  EXPECT_EQ(client_read(p.client.get()), std::string("\x8a\x02hi", 4));
}

TEST(WsTransport, ClientCloseIsFinalAndAnsweredByFlush) {
  auto p = make_pair_of_ends();
  // A close frame whose payload is a two-byte status code.
  testing::send_raw(p.client.get(), client_frame(8, "\x03\xe8"));
  EXPECT_TRUE(std::holds_alternative<RecvClosed>(recv_next(*p.server)));
  // Closed is final: a second recv returns it again without reading.
  EXPECT_TRUE(std::holds_alternative<RecvClosed>(p.server->recv()));
  // flush writes the close reply the layer queued; true means nothing is left owed.
  auto f = p.server->flush();
  ASSERT_TRUE(f);
  EXPECT_TRUE(*f);
  auto got = client_read(p.client.get());
  ASSERT_GE(got.size(), 2u);
  // The first byte of a final close frame.
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88);
}

TEST(WsTransport, BrokenRulesClose) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unmasked frame", client_frame(1, "x", true, false)},
      {"invalid UTF-8 text", client_frame(1, "\xc3\x28")},
      {"message over 1 MiB", client_frame(2, std::string(kMaxWsMessage + 1, 'a'))},
      {"fragments over 1 MiB", client_frame(2, std::string(kMaxWsMessage, 'a'), false) + client_frame(0, "b")},
      {"reserved opcode", client_frame(3, "x")},
  };
  // Each case gets a fresh pair; a writer thread sends, because a payload over a MiB can exceed
  // the socket buffers while the server stops reading.
  for (const auto& c : cases) {
    auto p = make_pair_of_ends();
    std::thread writer([&] { testing::send_raw(p.client.get(), c.bytes); });
    EXPECT_TRUE(std::holds_alternative<RecvClosed>(recv_next(*p.server))) << c.what;
    // Closing the server and dropping the client socket let a writer still blocked in send finish,
    // so join returns.
    p.server->close("bye");
    p.client.reset();
    writer.join();
  }
  // The limit is inclusive: a message of exactly kMaxWsMessage bytes is delivered, not closed.
  auto p = make_pair_of_ends();
  std::thread writer([&] { testing::send_raw(p.client.get(), client_frame(2, std::string(kMaxWsMessage, 'a'))); });
  auto r = recv_next(*p.server);
  writer.join();
  ASSERT_TRUE(std::holds_alternative<RecvBinary>(r)) << "exactly 1 MiB is delivered";
  EXPECT_EQ(std::get<RecvBinary>(r).bytes.size(), kMaxWsMessage);
}

TEST(WsTransport, PeerGoneIsClosed) {
  auto p = make_pair_of_ends();
  // Dropping the client end closes its socket; the server reads end of stream and reports Closed.
  p.client.reset();
  EXPECT_TRUE(std::holds_alternative<RecvClosed>(recv_next(*p.server)));
}

// The messages in a server's unmasked frames, fragments joined.
std::vector<std::string> server_messages(std::string_view raw) {
  std::vector<std::string> out;
  std::string current;
  // Parses unmasked server frames: a 7-bit length, or 126 then a 16-bit big-endian length at bytes
  // 2 and 3, or 127 then a 64-bit one at bytes 2 to 9. For example a 200-byte payload has 126,
  // then 0x00 0xC8, and starts at byte 4.
  while (raw.size() >= 2) {
    const bool fin = (raw[0] & 0x80) != 0;
    std::size_t len = static_cast<unsigned char>(raw[1]) & 0x7f, at = 2;
    if (len == 126) {
      len = (static_cast<unsigned char>(raw[2]) << 8) | static_cast<unsigned char>(raw[3]);
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(raw[2 + i]);
      at = 10;
    }
    // A truncated last frame ends the parse; a message with no final fragment yet is left out.
    if (raw.size() < at + len) break;
    current.append(raw.substr(at, len));
    raw.remove_prefix(at + len);
    // A final frame completes the joined message and leaves current empty for the next.
    if (fin) out.push_back(std::exchange(current, {}));
  }
  return out;
}

TEST(WsTransport, SharedTextGoesOutInOrderAndIsReleasedOnceWritten) {
  auto p = make_pair_of_ends();
  std::string big(10000, 'b');
  // A digit every 97 bytes makes a shifted or misordered chunk differ from big.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('0' + i % 10);
  auto shared = std::make_shared<const std::string>(big);
  auto small = std::make_shared<const std::string>("{\"type\":\"event\"}");
  ASSERT_TRUE(p.server->send(OutText{"first"}));
  ASSERT_TRUE(p.server->send(OutSharedText{shared}));
  ASSERT_TRUE(p.server->send(OutSharedText{small}));
  ASSERT_TRUE(p.server->send(OutSharedText{shared}));
  ASSERT_TRUE(p.server->send(OutText{"last"}));
  // Queued, not copied: the transport holds the caller's buffers.
  EXPECT_EQ(shared.use_count(), 3);
  auto flushed = p.server->flush();
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(*flushed);
  // After a complete flush the transport has released both shared buffers.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(small.use_count(), 1);
  EXPECT_THAT(server_messages(client_read(p.client.get())),
              ::testing::ElementsAre("first", big, *small, big, "last"));
}

TEST(WsTransport, FlushNeverBlocksAgainstAStalledReader) {
  auto p = make_pair_of_ends();
  std::string big(256 * 1024, 'z');
  bool saw_false = false;
  // Queues 256 KiB binaries, up to 64 of them, while the client never reads, until flush reports
  // false because the socket took less than everything; each flush must still return within
  // kLateness.
  for (int i = 0; i < 64 && !saw_false; ++i) {
    ASSERT_TRUE(p.server->send(OutBinary{big}));
    auto start = Clock::now();
    auto f = p.server->flush();
    EXPECT_LT(Clock::now() - start, kLateness);
    ASSERT_TRUE(f);
    saw_false = !*f;
  }
  ASSERT_TRUE(saw_false) << "the kernel's buffers never filled";
  // Still queued: flush keeps answering false at once, and the socket is not writable.
  auto start = Clock::now();
  auto f = p.server->flush();
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
  EXPECT_LT(Clock::now() - start, kLateness);
  // The reader catches up: everything goes out.
  std::atomic<bool> draining{true};
  // Drains the client without blocking until told to stop.
  std::thread reader([&] {
    char buf[65536];
    while (draining) (void)::recv(p.client.get(), buf, sizeof buf, MSG_DONTWAIT);
  });
  bool done = false;
  // Retries flush until it reports true or kEventually passes, sleeping in wait with want_write so
  // room on the socket ends each sleep.
  for (const auto until = Clock::now() + qm::testing::kEventually; !done && Clock::now() < until;) {
    auto g = p.server->flush();
    ASSERT_TRUE(g);
    done = *g;
    if (!done) p.server->wait(20ms, true);
  }
  draining = false;
  reader.join();
  EXPECT_TRUE(done);
}

TEST(WsTransport, WakesEndOneWait) {
  auto p = make_pair_of_ends();
  auto waker = p.server->waker();
  // Five wakes only add to one counter.
  for (int i = 0; i < 5; ++i) waker->wake();
  // Each wait that should end early is given far longer than its bound.
  auto start = Clock::now();
  // The first wait ends at once and its single read clears the counter, so the next wait runs its
  // whole 300 ms.
  p.server->wait(3 * kLateness, false);
  EXPECT_LT(Clock::now() - start, kLateness);
  start = Clock::now();
  p.server->wait(300ms, false);
  EXPECT_GE(Clock::now() - start, 280ms) << "five wakes make one early return";

  // A wake from another thread while the session sleeps.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    waker->wake();
  });
  // The wait ends near when the wake from the other thread lands, about 100 ms in.
  start = Clock::now();
  p.server->wait(3 * kLateness, false);
  later.join();
  EXPECT_LT(Clock::now() - start, 100ms + kLateness);
}

TEST(WsTransport, WantWriteDecidesWhetherRoomEndsTheWait) {
  auto p = make_pair_of_ends();
  auto start = Clock::now();
  // With want_write false and no input, the wait runs its whole bound.
  p.server->wait(300ms, false);
  EXPECT_GE(Clock::now() - start, 280ms);
  start = Clock::now();
  // With want_write true, an idle socket with room in its buffer ends the wait at once.
  p.server->wait(3 * kLateness, true);
  EXPECT_LT(Clock::now() - start, kLateness);
}

TEST(WsTransport, WakerOutlivesItsTransport) {
  auto p = make_pair_of_ends();
  auto waker = p.server->waker();
  // The waker shares the wake descriptor's holder, so wake must stay callable after the transport
  // is destroyed.
  p.server.reset();
  for (int i = 0; i < 3; ++i) waker->wake();
}

TEST(WsTransport, CloseSendsACloseWithoutStatusAndPingsAreEmpty) {
  auto p = make_pair_of_ends();
  // A ping with an empty payload; the ASSERT checks only that flush did not fail, not its bool.
  p.server->ping();
  ASSERT_TRUE(p.server->flush());
  EXPECT_EQ(client_read(p.client.get()), std::string("\x89\x00", 2));
  // The reason is not put on the wire: the close frame's payload is empty.
  p.server->close("revoked: a reason that is never sent");
  auto got = client_read(p.client.get());
  EXPECT_EQ(got, std::string("\x88\x00", 2));
}

// The fan-out frames an event itself: the same bytes the WebSocket layer makes of the same text.
TEST(WsTransport, FanOutFramesAreTheLayersOwnBytes) {
  // Sizes straddle the length forms: 125 is the largest 7-bit length, 126 and 65535 use the 16-bit
  // form, 65536 and 70000 the 64-bit form, and 0 is an empty frame.
  for (std::size_t n : {0, 125, 126, 65535, 65536, 70000}) {
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; i += 7) text[i] = static_cast<char>('0' + i % 10);
    auto p = make_pair_of_ends();
    ASSERT_TRUE(p.server->send(OutText{text}));
    auto flushed = p.server->flush();
    ASSERT_TRUE(flushed && *flushed);
    // Without a pool the transport's own layer frames the text; its bytes must equal
    // ws_server_text_frame's.
    EXPECT_EQ(client_read(p.client.get()), *ws_server_text_frame(text)) << n << " bytes";
  }
}

TEST(WsTransport, FanOutEventsFollowTheReleaseInterleaveWholeWithRepliesAndStopAtTheClose) {
  // One output thread writes events for connections that joined the fan-out.
  IoPool pool(1);
  auto p = make_pair_of_ends(&pool);
  auto sink = p.server->event_sink();
  ASSERT_TRUE(sink);
  auto offer = [&](std::string text) {
    OutgoingEvent ev(std::make_shared<const std::string>(std::move(text)));
    return sink->offer(ev);
  };
  // An event offered before release is held; it reaches the client only after release, so it lands
  // after "connected".
  ASSERT_TRUE(offer("early"));
  ASSERT_TRUE(p.server->send(OutText{"connected"}));
  ASSERT_TRUE(p.server->flush());
  sink->release();
  ASSERT_TRUE(offer("e1"));
  ASSERT_TRUE(p.server->send(OutText{"reply"}));
  ASSERT_TRUE(p.server->flush());
  // A 200000-byte event is still being written when close runs; close waits for it before its own
  // frame.
  ASSERT_TRUE(offer(std::string(200000, 'b')));
  p.server->close("bye");
  // Offering after the close still succeeds, but stop_events keeps it off the wire; the close
  // frame shows as the empty last message.
  EXPECT_TRUE(offer("late"));
  // The close frame (empty) is last; nothing offered after the close reaches the client.
  EXPECT_THAT(server_messages(client_read(p.client.get(), 2000ms)),
              ::testing::ElementsAre("connected", "early", "e1", "reply", std::string(200000, 'b'), ""));
}

// A connection of the hub's own client, or over TLS, is written by its session thread alone.
TEST(WsTransport, OnlyAPlainServerConnectionJoinsTheFanOut) {
  IoPool pool(1);
  // With a pool the plain server connection gets an event sink; without one it gets none.
  EXPECT_TRUE(make_pair_of_ends(&pool).server->event_sink());
  EXPECT_FALSE(make_pair_of_ends().server->event_sink());
}

// A fixed client key and the accept value it must yield.
TEST(WsTransport, AcceptKey) { EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); }

}  // namespace
}  // namespace qm::hub
