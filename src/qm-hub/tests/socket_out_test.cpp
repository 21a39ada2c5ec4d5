#include "qm-hub/util/socket_out.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qm-hub/util/client_transport.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records as a length in four bytes and the text: enough framing to tell a torn or interleaved
// record from a whole one.
SharedText framed(const std::string& text) {
  std::string out;
  const auto n = static_cast<uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out += text;
  return std::make_shared<const std::string>(std::move(out));
}

// Splits what arrived into records; a torn tail stays in `rest`.
std::vector<std::string> records(std::string& rest) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (rest.size() - at >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(rest[at + static_cast<std::size_t>(i)]);
    if (rest.size() - at - 4 < n) break;
    out.push_back(rest.substr(at + 4, n));
    at += 4 + n;
  }
  rest.erase(0, at);
  return out;
}

// Both ends of a stream socket; the writer's end is small, so that writes are cut short.
struct Ends {
  base::UniqueFd writer;
  base::UniqueFd reader;
};

Ends socket_ends(int send_buffer = 4096) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Ends e{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
  EXPECT_TRUE(base::set_nonblocking(fds[0], true));
  return e;
}

std::shared_ptr<SocketOut> attach(IoPool& pool, const Ends& e) {
  auto out = pool.attach(e.writer.get(), framed, kTransportBuffer, kFanoutHeldEvents);
  EXPECT_TRUE(out);
  return out;
}

// Reads records until `want` have come, the peer is gone or the patience ends.
std::vector<std::string> read_records(int fd, std::size_t want) {
  std::vector<std::string> got;
  std::string rest;
  char buf[8192];
  const auto until = Clock::now() + qm::testing::kEventually;
  while (got.size() < want && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    rest.append(buf, static_cast<std::size_t>(n));
    for (auto& r : records(rest)) got.push_back(std::move(r));
  }
  return got;
}

std::string numbered(int i) { return "e" + std::to_string(i) + ":"; }

std::string event_text(int i) {
  // Sizes from a few bytes to many kernel buffers, so records straddle writes.
  return "e" + std::to_string(i) + std::string(static_cast<std::size_t>((i * 7919) % 20000), 'x');
}

// Every case both ways an output thread writes a pass: through the kernel's submission ring, and
// one sendmsg per connection as where the kernel has none; and with gather windows, as on a busy
// machine, and without, as with a processor to spare.
struct Way {
  bool batched;
  IoLane::Windows windows;
  const char* name;
};
class SocketOutWays : public ::testing::TestWithParam<Way> {};
INSTANTIATE_TEST_SUITE_P(SocketOut, SocketOutWays,
                         ::testing::Values(Way{true, IoLane::Windows::always, "Batched"},
                                           Way{false, IoLane::Windows::always, "OneByOne"},
                                           Way{true, IoLane::Windows::never, "BatchedNoWindows"}),
                         [](const ::testing::TestParamInfo<Way>& way) { return way.param.name; });

TEST_P(SocketOutWays, EventsAndRepliesArriveWholeAndInOrderThroughCutShortWrites) {
  IoPool pool(2, GetParam().batched, GetParam().windows);
  Ends e = socket_ends();
  auto out = attach(pool, e);
  out->release();
  constexpr int kEvents = 3000;
  constexpr int kReplies = 300;
  std::vector<std::string> got;
  std::thread reader([&] { got = read_records(e.reader.get(), kEvents + kReplies); });
  // The session's own replies, written by its own thread while the lanes write events.
  std::thread session([&] {
    for (int i = 0; i < kReplies; ++i) {
      out->append(*framed("r" + std::to_string(i)));
      EXPECT_NE(out->write_some(), SocketOut::Wrote::failed);
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  int offered = 0;
  for (int i = 0; i < kEvents; ++i) {
    OutgoingEvent ev(std::make_shared<const std::string>(event_text(i)));
    ASSERT_TRUE(out->offer(ev));
    ++offered;
  }
  session.join();
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents + kReplies));
  int next_event = 0;
  int next_reply = 0;
  for (const auto& r : got) {
    if (r[0] == 'e') {
      ASSERT_EQ(r, event_text(next_event)) << "event out of order or torn";
      ++next_event;
    } else {
      ASSERT_EQ(r, "r" + std::to_string(next_reply));
      ++next_reply;
    }
  }
  EXPECT_EQ(next_event, offered);
  EXPECT_EQ(out->unsent(), 0u);
  out->detach();
}

// An output thread that always finds more to write before it sleeps still looks for room on the
// sockets it waits on.
// An idle output thread gathers before it writes: a lone event leaves when the window ends with
// nothing else queued, and one that follows it closes the window early; each event here waits for
// the one before it to arrive, so every one of them opens a window of its own.
TEST_P(SocketOutWays, LoneEventsEachLeaveWhenTheirGatherWindowEnds) {
  IoPool pool(1, GetParam().batched, GetParam().windows);
  Ends e = socket_ends(65536);
  auto out = attach(pool, e);
  out->release();
  for (int i = 0; i < 5; ++i) {
    {
      // Its end is what tells the output thread, as the fan-out's does.
      OutgoingEvent ev(std::make_shared<const std::string>(numbered(i)));
      ASSERT_TRUE(out->offer(ev));
    }
    EXPECT_EQ(read_records(e.reader.get(), 1), std::vector<std::string>{numbered(i)}) << "event " << i;
  }
  out->detach();
}

// Events that come faster and slower than the window, to connections that read at once and one
// that makes its thread wait for room, while a session writes its own replies in between: every
// connection gets every event and reply, whole and in order.
TEST_P(SocketOutWays, EventsKeepTheirOrderAcrossGatherWindowsWhateverTheirPace) {
  IoPool pool(1, GetParam().batched, GetParam().windows);
  constexpr int kEvents = 240;
  constexpr int kReplies = 40;
  std::vector<Ends> ends;
  std::vector<std::shared_ptr<SocketOut>> outs;
  for (int send_buffer : {65536, 65536, 4096}) {
    ends.push_back(socket_ends(send_buffer));
    outs.push_back(attach(pool, ends.back()));
    outs.back()->release();
  }
  std::vector<std::vector<std::string>> got(outs.size());
  std::vector<std::thread> readers;
  for (std::size_t c = 0; c < outs.size(); ++c)
    readers.emplace_back([&, c] { got[c] = read_records(ends[c].reader.get(), kEvents + (c == 0 ? kReplies : 0)); });
  std::thread session([&] {
    for (int i = 0; i < kReplies; ++i) {
      outs[0]->append(*framed("r" + std::to_string(i)));
      EXPECT_NE(outs[0]->write_some(), SocketOut::Wrote::failed);
      std::this_thread::sleep_for(std::chrono::microseconds(700 * (i % 4)));
    }
  });
  // Paces of none, a fraction of the window, about the window and well past it.
  const std::chrono::nanoseconds paces[] = {0ns, 300us, IoLane::kGatherWindow, 3 * IoLane::kGatherWindow};
  for (int i = 0; i < kEvents; ++i) {
    OutgoingEvent ev(std::make_shared<const std::string>(event_text(i)));
    for (const auto& out : outs) ASSERT_TRUE(out->offer(ev));
    const auto pace = paces[(i / 10) % 4];
    if (pace > 0ns) std::this_thread::sleep_for(pace);
  }
  session.join();
  for (auto& r : readers) r.join();
  for (std::size_t c = 0; c < outs.size(); ++c) {
    const int replies = c == 0 ? kReplies : 0;
    ASSERT_EQ(got[c].size(), static_cast<std::size_t>(kEvents + replies)) << "connection " << c;
    int next_event = 0;
    int next_reply = 0;
    for (const auto& r : got[c]) {
      if (r[0] == 'e')
        ASSERT_EQ(r, event_text(next_event++)) << "connection " << c << ": event out of order or torn";
      else
        ASSERT_EQ(r, "r" + std::to_string(next_reply++)) << "connection " << c;
    }
    EXPECT_EQ(next_reply, replies);
    outs[c]->detach();
  }
}

TEST_P(SocketOutWays, AFullConnectionIsWrittenAsRoomComesWhileAnotherKeepsItsThreadBusy) {
  IoPool pool(1, GetParam().batched, GetParam().windows);
  Ends slow_ends = socket_ends();
  auto slow = attach(pool, slow_ends);
  Ends busy_ends = socket_ends(65536);
  auto busy = attach(pool, busy_ends);
  slow->release();
  busy->release();
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[65536];
    while (!done.load()) {
      pollfd p{busy_ends.reader.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && ::read(busy_ends.reader.get(), buf, sizeof buf) <= 0) break;
    }
  });
  std::thread flood([&] {
    while (!done.load()) {
      OutgoingEvent ev(std::make_shared<const std::string>("busy"));
      (void)busy->offer(ev);
    }
  });
  // Many times the slow socket's buffer: written a piece at a time, each as the reader makes room.
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    OutgoingEvent ev(std::make_shared<const std::string>(numbered(i) + std::string(3000, 's')));
    EXPECT_TRUE(slow->offer(ev));
  }
  const std::vector<std::string> got = read_records(slow_ends.reader.get(), kEvents);
  done = true;
  flood.join();
  drain.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_TRUE(got[static_cast<std::size_t>(i)].starts_with(numbered(i)));
  slow->detach();
  busy->detach();
}

TEST_P(SocketOutWays, AStalledReaderIsHeldAtTheBoundWhileOthersReceiveThenHearsOfTheGapFirst) {
  IoPool pool(1, GetParam().batched, GetParam().windows);
  // The stalled connection holds a small bound and few events, as the hub's does at scale.
  Ends stalled_ends = socket_ends();
  auto stalled = pool.attach(stalled_ends.writer.get(), framed, 16384, 8);
  ASSERT_TRUE(stalled);
  Ends live_ends = socket_ends();
  auto live = attach(pool, live_ends);
  stalled->release();
  live->release();
  std::vector<std::string> got;
  constexpr int kEvents = 400;
  std::thread reader([&] { got = read_records(live_ends.reader.get(), kEvents); });

  int lost_at = -1;
  for (int i = 0; i < kEvents; ++i) {
    OutgoingEvent ev(std::make_shared<const std::string>(numbered(i) + std::string(300, 'p')));
    ASSERT_TRUE(live->offer(ev));
    if (!stalled->offer(ev) && lost_at < 0) lost_at = i;
  }
  reader.join();
  ASSERT_GE(lost_at, 0) << "the stalled reader was never overrun";
  // Bounded: the socket's buffer, the output bound and one record past it.
  EXPECT_LE(stalled->unsent(), 16384u + 400u);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(got[static_cast<std::size_t>(i)].starts_with(numbered(i)));

  // The session loop's reaction: what was held is dropped, the gap goes first, then events flow.
  stalled->drop_held();
  OutgoingEvent after(std::make_shared<const std::string>("after"));
  ASSERT_TRUE(stalled->offer(after));
  stalled->append(*framed("gap"));
  stalled->release();
  std::vector<std::string> tail;
  std::thread drain([&] { tail = read_records(stalled_ends.reader.get(), SIZE_MAX); });
  const auto until = Clock::now() + qm::testing::kEventually;
  while (stalled->unsent() > 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  stalled_ends.writer.reset();
  stalled->detach();
  stalled.reset();
  drain.join();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "gap");
  EXPECT_EQ(tail.back(), "after");
  // Before the gap: events in order with none after the first one lost.
  for (std::size_t i = 0; i + 2 < tail.size(); ++i) EXPECT_TRUE(tail[i].starts_with(numbered(static_cast<int>(i))));
  EXPECT_LT(tail.size() - 2, static_cast<std::size_t>(lost_at));
  live->detach();
}

TEST_P(SocketOutWays, AReaderThatKeepsUpWithABurstsAverageRateIsNeverCutOff) {
  IoPool pool(1, GetParam().batched, GetParam().windows);
  Ends e = socket_ends();
  auto out = attach(pool, e);
  out->release();
  // The emitter makes the burst far faster than a reader takes it; this reader takes none of it
  // until the last event was offered, and then all.
  constexpr int kBurst = 20000;
  for (int i = 0; i < kBurst; ++i) {
    OutgoingEvent ev(std::make_shared<const std::string>(numbered(i) + std::string(200, 'p')));
    ASSERT_TRUE(out->offer(ev)) << "cut off at event " << i;
  }
  const auto got = read_records(e.reader.get(), kBurst);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(got[static_cast<std::size_t>(i)].starts_with(numbered(i)));
  out->detach();
}

TEST_P(SocketOutWays, APeerThatClosesMidWriteEndsTheWritingAndLaterEventsAreDropped) {
  IoPool pool(1, GetParam().batched, GetParam().windows);
  Ends e = socket_ends();
  auto out = attach(pool, e);
  out->release();
  const std::string big(100000, 'b');
  for (int i = 0; i < 4; ++i) {
    OutgoingEvent ev(std::make_shared<const std::string>(big));
    ASSERT_TRUE(out->offer(ev));
  }
  char buf[1000];
  ASSERT_GT(::read(e.reader.get(), buf, sizeof buf), 0);
  e.reader.reset();
  const auto until = Clock::now() + qm::testing::kEventually;
  while (out->error().empty() && Clock::now() < until) {
    (void)out->write_some();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(out->error().empty());
  EXPECT_EQ(out->write_some(), SocketOut::Wrote::failed);
  EXPECT_EQ(out->unsent(), 0u);
  OutgoingEvent late(std::make_shared<const std::string>("late"));
  EXPECT_TRUE(out->offer(late));
  EXPECT_EQ(out->unsent(), 0u);
  out->detach();
}

TEST_P(SocketOutWays, EventsWaitForTheFirstReleaseAndNoneFollowTheLastFrames) {
  IoPool pool(1, GetParam().batched, GetParam().windows);
  Ends e = socket_ends(65536);
  auto out = attach(pool, e);
  OutgoingEvent early(std::make_shared<const std::string>("early"));
  ASSERT_TRUE(out->offer(early));
  out->append(*framed("connected"));
  ASSERT_NE(out->write_some(), SocketOut::Wrote::failed);
  out->release();
  EXPECT_EQ(read_records(e.reader.get(), 2), (std::vector<std::string>{"connected", "early"}));

  out->stop_events();
  out->append(*framed("bye"));
  OutgoingEvent late(std::make_shared<const std::string>("late"));
  ASSERT_TRUE(out->offer(late));
  // The pool's thread may hold the writing turn for a moment: write until nothing is pending, as
  // a session's flush does.
  SocketOut::Wrote wrote = out->write_some();
  const auto until = Clock::now() + qm::testing::kEventually;
  while (wrote == SocketOut::Wrote::pending && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    wrote = out->write_some();
  }
  ASSERT_EQ(wrote, SocketOut::Wrote::done);
  out->detach();
  e.writer.reset();
  out.reset();
  EXPECT_EQ(read_records(e.reader.get(), SIZE_MAX), std::vector<std::string>{"bye"});
}

TEST_P(SocketOutWays, StoppingThePoolWhileConnectionsWaitForRoomEndsItsThreads) {
  std::vector<Ends> ends;
  std::vector<std::shared_ptr<SocketOut>> outs;
  {
    IoPool pool(2, GetParam().batched, GetParam().windows);
    for (int c = 0; c < 4; ++c) {
      ends.push_back(socket_ends());
      outs.push_back(attach(pool, ends.back()));
      outs.back()->release();
      for (int i = 0; i < 50; ++i) {
        OutgoingEvent ev(std::make_shared<const std::string>(std::string(5000, 'w')));
        (void)outs.back()->offer(ev);
      }
    }
    // Every connection is full and waits on its lane.
    const auto until = Clock::now() + qm::testing::kEventually;
    for (const auto& o : outs)
      while (o->unsent() > 0 && o->write_some() != SocketOut::Wrote::pending && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
  }
  // The lanes are gone: their connections are written by nobody, and let go of when detached.
  for (auto& o : outs) {
    o->detach();
    EXPECT_EQ(o.use_count(), 1);
  }
}

}  // namespace
}  // namespace qm::hub
