// The event fan-out of a real hub to WebSocket clients over its real listener: readers get every
// event in order while another client stalls, and the stalled one hears of its gap before any
// later event.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub_fixture.hpp"
#include "net_test_support.hpp"
#include "qm-hub/core/session_loop.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-hub/util/client_transport.hpp"
#include "qm-proto/json_reader.hpp"
#include "session_client.hpp"

namespace qm::hub {
namespace {

using Clock = std::chrono::steady_clock;
using qm::proto::Value;

class SessionsAdapter final : public ListenerHub {
 public:
  explicit SessionsAdapter(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  config::HubSettings hub_settings() const override { return hub_->settings(); }
  RouteTable routes() override { return {}; }
  void client_session(std::unique_ptr<ClientTransport> t, proto::Via via, std::optional<std::string> login) override {
    run_client_session(*hub_, ops_, *t, via, std::move(login));
  }

 private:
  std::shared_ptr<Hub> hub_;
  const OperationRegistry ops_;
};

// A raw WebSocket client: reads the server's text messages one at a time.
class RawClient {
 public:
  RawClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connecting, so that the window the hub sees is small from the start.
    if (receive_buffer) (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    testing::send_raw(fd_.get(), testing::ws_upgrade_request("/v1/ws", "127.0.0.1:" + std::to_string(port)));
    while (buf_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    EXPECT_TRUE(buf_.starts_with("HTTP/1.1 101")) << buf_;
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }

  // The next text message; none once the connection closes or nothing comes for a long while.
  std::optional<std::string> next() {
    for (;;) {
      if (buf_.size() >= 2) {
        const unsigned opcode = static_cast<unsigned char>(buf_[0]) & 0x0f;
        std::size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f, at = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (static_cast<std::size_t>(static_cast<unsigned char>(buf_[2])) << 8) | static_cast<unsigned char>(buf_[3]);
          at = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + static_cast<std::size_t>(i)]);
          at = 10;
        }
        if ((len < 126 || at > 2) && buf_.size() >= at + len) {
          std::string payload = buf_.substr(at, len);
          buf_.erase(0, at + len);
          if (opcode == 8) return std::nullopt;
          if (opcode == 1) return payload;
          continue;  // a ping
        }
      }
      if (!fill()) return std::nullopt;
    }
  }

  Value next_json() {
    auto text = next();
    if (!text) return Value("<closed>");
    return qm::proto::json_value_from_str(*text).value_or(Value("<not json>"));
  }

  void send_text(const std::string& text) { testing::send_raw(fd_.get(), testing::client_frame(1, text)); }

  // Signs in as `device`; the connected frame.
  Value sign_in(const Hub& hub, const testing::ClientDevice& device) {
    Value hello = next_json();
    send_text(device.connect_json(hub, hello.find("nonce")->as_string()));
    return next_json();
  }

 private:
  bool fill() {
    char chunk[65536];
    pollfd p{fd_.get(), POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(qm::testing::kEventually).count();
    if (::poll(&p, 1, static_cast<int>(limit)) <= 0) return false;
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  base::UniqueFd fd_;
  std::string buf_;
};

std::string kind_of(const Value& v) {
  const Value* t = v.find("type");
  return t && t->is_string() ? t->as_string() : "";
}

TEST(FanOut, ReadersGetEveryEventInOrderWhileAStalledClientIsToldOfItsGapFirst) {
  testing::HubFixture f;
  auto hub = f.make();
  auto listener = start_listener(std::make_shared<SessionsAdapter>(hub), "127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error();
  constexpr int kReaders = 3;
  std::vector<testing::ClientDevice> devices(kReaders + 1);
  for (auto& d : devices) ASSERT_TRUE(d.pair(*hub, {"read"}, std::nullopt, testing::kClock));

  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawClient>(listener->port()));
    ASSERT_EQ(kind_of(readers.back()->sign_in(*hub, devices[static_cast<std::size_t>(i)])), "connected");
  }
  auto stalled = std::make_unique<RawClient>(listener->port(), 4096);
  ASSERT_EQ(kind_of(stalled->sign_in(*hub, devices.back())), "connected");

  // Emitted from two threads at once, well past what the stalled client's output may hold; the
  // emitters keep within reach of the readers, which must never fall behind.
  constexpr int kPerThread = static_cast<int>(kFanoutHeldEvents / 2) + 4096;
  constexpr int kEvents = 2 * kPerThread;
  const std::string pad(2000, 'p');
  std::vector<std::vector<uint64_t>> seen(kReaders);
  std::vector<std::atomic<std::size_t>> progress(kReaders);
  std::atomic<std::size_t> emitted{0};
  std::vector<std::thread> reading;
  for (int i = 0; i < kReaders; ++i)
    reading.emplace_back([&, i] {
      auto& mine = seen[static_cast<std::size_t>(i)];
      while (mine.size() < static_cast<std::size_t>(kEvents)) {
        Value v = readers[static_cast<std::size_t>(i)]->next_json();
        if (kind_of(v) != "event") break;
        mine.push_back(v.find("seq")->as_u64());
        progress[static_cast<std::size_t>(i)].store(mine.size());
      }
      progress[static_cast<std::size_t>(i)].store(SIZE_MAX);
    });
  auto slowest = [&] {
    std::size_t n = SIZE_MAX;
    for (const auto& p : progress) n = std::min(n, p.load());
    return n;
  };
  std::vector<std::thread> emitters;
  for (int t = 0; t < 2; ++t)
    emitters.emplace_back([&] {
      const auto give_up = Clock::now() + qm::testing::kEventually;
      for (int i = 0; i < kPerThread; ++i) {
        while (emitted.load() > slowest() + 1000 && Clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hub->emit_event(std::nullopt, "status", Value(qm::proto::Object{{"pad", Value(pad)}}), false);
        emitted.fetch_add(1);
      }
    });
  for (auto& t : emitters) t.join();
  for (auto& t : reading) t.join();
  for (const auto& mine : seen) {
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kEvents));
    for (std::size_t k = 1; k < mine.size(); ++k) ASSERT_EQ(mine[k], mine[k - 1] + 1) << "at " << k;
  }
  const uint64_t last = seen[0].back();

  // The stalled client reads at last: events in order, then the gap, then only later events.
  const uint64_t after_gap = hub->emit_event(std::nullopt, "status", Value(qm::proto::Object{}), false);
  std::optional<uint64_t> prev;
  std::optional<Value> gap;
  for (;;) {
    Value v = stalled->next_json();
    const std::string kind = kind_of(v);
    if (kind == "gap") {
      gap = v;
      EXPECT_EQ(*v.find("reason"), Value("slow"));
      prev.reset();
      continue;
    }
    ASSERT_EQ(kind, "event");
    const uint64_t seq = v.find("seq")->as_u64();
    if (prev) {
      ASSERT_EQ(seq, *prev + 1);
    }
    // The first event after the gap comes after the gap's head.
    if (gap && !prev) {
      EXPECT_GT(seq, gap->find("head")->as_u64());
    }
    prev = seq;
    if (seq == after_gap) break;
  }
  ASSERT_TRUE(gap) << "the stalled client was never overrun";
  EXPECT_LE(gap->find("head")->as_u64(), last + 1);
  // The clients leave, and their sessions end with them.
  readers.clear();
  stalled.reset();
  EXPECT_TRUE(join_listener(*listener, base::Deadline::after(qm::testing::kEventually)).empty());
}

}  // namespace
}  // namespace qm::hub
