#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "qm-hub/relay/relay_channel.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;

// The relay's socket: each flush writes at most `room` bytes of what was handed over.
class RelaySocket final : public ClientTransport {
 public:
  explicit RelaySocket(std::size_t room_per_flush) : room(room_per_flush) {}

  std::size_t room = 0;
  std::size_t written = 0;
  std::size_t messages = 0;
  std::size_t most_unsent = 0;  // the most handed over and not yet written, at any flush
  std::vector<bool> waits;      // want_write of each wait

  RecvOutcome recv() override { return RecvIdle{}; }
  [[nodiscard]] qm::base::Result<void> send(OutMessage message) override {
    if (const auto* t = std::get_if<OutText>(&message))
      unsent_ += t->text.size();
    else
      unsent_ += std::get<OutBinary>(message).bytes.size();
    ++messages;
    return {};
  }
  [[nodiscard]] qm::base::Result<bool> flush() override {
    most_unsent = std::max(most_unsent, unsent_);
    const std::size_t took = std::min(room, unsent_);
    unsent_ -= took;
    written += took;
    return unsent_ == 0;
  }
  std::size_t unsent() const override { return unsent_; }
  void wait(std::chrono::nanoseconds, bool want_write) override { waits.push_back(want_write); }
  std::shared_ptr<SessionWaker> waker() override { return nullptr; }
  void close(const std::string&) override {}
  void ping() override {}

 private:
  std::size_t unsent_ = 0;
};

struct CountingWaker final : SessionWaker {
  std::atomic<int> wakes{0};
  void wake() noexcept override { ++wakes; }
};

constexpr std::size_t kFrame = 65536;

// A channel that queued `frames` frames of kFrame bytes in one burst; their total.
std::size_t burst(RelayOutbox& outbox, ChannelBacklog& backlog, const std::shared_ptr<ChannelBacklog>& owner,
                  int frames) {
  for (int i = 0; i < frames; ++i) {
    backlog.bytes += kFrame;
    EXPECT_TRUE(outbox.put(RelayOutgoing{false, std::string(kFrame, 'f'), owner}));
  }
  return static_cast<std::size_t>(frames) * kFrame;
}

// The relay thread's passes as it runs them: a pass, then a wait (here returning at once, as a
// poll that ran out would). The socket takes everything, so the whole burst must be out before
// the thread waits even once: the waits have no wake coming for the frames left behind.
TEST(RelayForwarder, ABurstBeyondOneHandOverIsAllWrittenBeforeTheThreadWaits) {
  RelayOutbox outbox;
  auto waker = std::make_shared<CountingWaker>();
  auto backlog = std::make_shared<ChannelBacklog>();
  backlog->wake = waker;
  const std::size_t total = burst(outbox, *backlog, backlog, 48);  // 3 MiB
  ASSERT_GT(total, 2 * kRelayWriteBuffer);

  RelaySocket socket(std::size_t(1) << 30);
  RelayForwarder forwarder(outbox, socket);
  int passes = 0;
  while (socket.waits.empty() && passes < 64) {
    ASSERT_TRUE(forwarder.pass());
    ++passes;
    forwarder.wait(5s);
  }
  EXPECT_EQ(socket.written, total) << "left waiting for a wake: " << total - socket.written << " bytes";
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(backlog->bytes.load(), 0u);
  EXPECT_EQ(socket.messages, 48u);
  // Still one hand-over at a time: three of them, each of 1 MiB.
  EXPECT_EQ(passes, 3);
  EXPECT_LE(socket.most_unsent, kRelayWriteBuffer);
  EXPECT_GE(waker->wakes.load(), passes);
  // Nothing waits now: the thread sleeps until input or a wake, not for room to write.
  EXPECT_FALSE(forwarder.ready());
  EXPECT_EQ(socket.waits, std::vector<bool>{false});
}

// A socket that does not take everything keeps the hand-over bound: the thread then waits for room
// to write, and what it did not hand over still counts against the channel.
TEST(RelayForwarder, ASocketThatTakesLessWaitsForRoomAndKeepsTheRestCounted) {
  struct Case {
    const char* name;
    std::size_t room;
    int frames;
    bool ready;
    bool want_write;
    std::size_t handed;  // frames handed to the socket in the one pass
  };
  const Case cases[] = {
      {"takes nothing", 0, 48, false, true, 16},
      {"takes part", 256 * 1024, 48, false, true, 16},
      {"takes all of a small burst", std::size_t(1) << 30, 4, false, false, 4},
      {"nothing waits", std::size_t(1) << 30, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayOutbox outbox;
    auto backlog = std::make_shared<ChannelBacklog>();
    backlog->wake = std::make_shared<CountingWaker>();
    const std::size_t total = burst(outbox, *backlog, backlog, c.frames);
    RelaySocket socket(c.room);
    RelayForwarder forwarder(outbox, socket);
    ASSERT_TRUE(forwarder.pass());
    EXPECT_EQ(forwarder.ready(), c.ready);
    EXPECT_EQ(socket.messages, c.handed);
    EXPECT_EQ(backlog->bytes.load(), total - c.handed * kFrame);
    forwarder.wait(5s);
    EXPECT_EQ(socket.waits, std::vector<bool>{c.want_write});
  }
}

}  // namespace
}  // namespace qm::hub
