// start_daemon and stop_hub inside the test process: what start-up leaves in the link statuses,
// and what the stop does to clients and workers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/task_group.hpp"
#include "qm-base/thread.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/daemon/daemon.hpp"
#include "qm-proto/control_socket.hpp"
#include "timing.hpp"

namespace qm::hub::testing {
namespace {

using namespace std::chrono_literals;

struct NoWaker : SessionWaker {
  void wake() noexcept override {}
};

struct CountingWorker : Worker {
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  qm::base::Result<void> send(const std::string&) override { return {}; }
  void stop() override {}
  void close() override { ++*closed; }
};

qm::config::Settings with_port_zero() {
  qm::config::Settings s;
  s.hub.port = 0;
  return s;
}

TEST(Daemon, LinksThatAreNotBuiltOnlySetTheirStatus) {
  struct Case {
    const char* name;
    void (*set)(qm::config::HubSettings&);
    std::vector<std::pair<std::string, std::string>> statuses;  // besides "listen"
  };
  const std::vector<Case> cases = {
      {"nothing on", [](qm::config::HubSettings&) {}, {}},
      {"default relay without accounts", [](qm::config::HubSettings& h) { h.relay.enabled = true; },
       {{"relay",
         "off: the larkfen relay is for signed-in accounts (set hub.account_mode = \"required\", or point "
         "hub.relay.url at your own relay)"}}},
      {"own relay in the clear",
       [](qm::config::HubSettings& h) {
         h.relay.enabled = true;
         h.relay.url = "ws://relay.example.org";
       },
       {{"relay",
         "off: a relay that is not on this machine must be reached over wss:// (the frames are sealed either way, "
         "but the box's identity should not travel in the clear)"}}},
      {"own relay without a scheme",
       [](qm::config::HubSettings& h) {
         h.relay.enabled = true;
         h.relay.url = "relay.example.org";
       },
       {{"relay", "off: relay.example.org: a relay address starts with wss:// (or ws:// for a relay on this machine)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubHome h;
    auto settings = with_port_zero();
    c.set(settings.hub);
    auto running = start_daemon(h.paths(), settings, {});
    ASSERT_TRUE(running.has_value()) << running.error();
    auto statuses = running->hub->links().all();
    ASSERT_EQ(statuses.count("listen"), 1u);
    EXPECT_EQ(statuses["listen"], running->listen_address);
    statuses.erase("listen");
    // The workers' isolation is reported whatever the links; its own tests check the text.
    ASSERT_EQ(statuses.count("workers"), 1u);
    statuses.erase("workers");
    // Work orders are off in every case here.
    EXPECT_EQ(statuses["work_orders"], "off (hub.ploverd.enabled)");
    statuses.erase("work_orders");
    using Statuses = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Statuses(statuses.begin(), statuses.end()), c.statuses);
    stop_hub(*running);
  }
}

TEST(Daemon, OverridesWinOverTheSettings) {
  HubHome h;
  auto settings = with_port_zero();
  settings.hub.bind = "10.1.2.3";
  const std::uint16_t port = free_port();
  {
    auto running = start_daemon(h.paths(), settings, ServeOverrides{"127.0.0.1", port});
    ASSERT_TRUE(running.has_value()) << running.error();
    EXPECT_EQ(running->listen_address, "127.0.0.1:" + std::to_string(port));
    stop_hub(*running);
  }  // released: the lock goes with it

  auto refused = start_daemon(h.paths(), with_port_zero(), ServeOverrides{"::2", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::StartsWith("::2 is not a loopback address"));
  // The failed start let go of the lock: the next one takes it.
  auto again = start_daemon(h.paths(), with_port_zero(), ServeOverrides{"::1", std::nullopt});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_THAT(again->listen_address, ::testing::StartsWith("[::1]:"));
  stop_hub(*again);
}

TEST(Daemon, StopTellsEveryClientAndClosesEveryWorker) {
  HubHome h;
  auto running = start_daemon(h.paths(), with_port_zero(), {});
  ASSERT_TRUE(running.has_value()) << running.error();
  auto& hub = *running->hub;
  auto added = hub.sessions().add(std::make_shared<NoWaker>());
  auto& session = added.first;
  auto& queue = added.second;
  CountingWorker worker;
  running->conversations->workers().insert("c1", std::make_shared<CountingWorker>(worker));

  // The session leaves once told, as a session loop does; the stop waits for that.
  std::thread client([&hub, &queue, id = session->id()] {
    auto item = queue.receive(qm::base::Deadline::after(qm::testing::kEventually));
    EXPECT_TRUE(item.has_value());
    if (item) {
      EXPECT_EQ(*item, SessionItem::disconnect("the hub is stopping"));
    }
    hub.sessions().remove(id);
  });
  const auto t0 = std::chrono::steady_clock::now();
  stop_hub(*running);
  client.join();
  // Ended as the session left, not at the end of the two seconds given for byes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  EXPECT_TRUE(hub.is_stopping());
  EXPECT_EQ(worker.closed->load(), 1);
  EXPECT_EQ(running->conversations->running_workers(), 0u);
  EXPECT_EQ(h.audit_kinds(), (std::vector<std::string>{"start", "stop"}));
}

TEST(Daemon, StopWaitsForTheListenersConnections) {
  HubHome h;
  auto running = start_daemon(h.paths(), with_port_zero(), {});
  ASSERT_TRUE(running.has_value()) << running.error();
  const std::uint16_t port = running->listener.port();

  // A request whose head is still arriving when the stop begins: no session, but a live connection.
  qm::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string first = "GET /healthz HTTP/1.1\r\n";
  ASSERT_EQ(::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  const auto live_by = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (running->listener.live->load() == 0 && std::chrono::steady_clock::now() < live_by) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(running->listener.live->load(), 1u);

  std::string answer;
  std::thread client([&] {
    std::this_thread::sleep_for(300ms);
    const std::string rest = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    char buf[1024];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(qm::testing::kEventually).count())) <= 0) break;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  stop_hub(*running);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The stop returned only once the connection's thread had let go of its slot.
  EXPECT_EQ(running->listener.live->load(), 0u);
  // Not at the end of the two seconds given for byes either.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
  client.join();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
}


// Every thread a running hub has is a task some group started: none runs unowned, where a stop
// could not reach it.
TEST(Daemon, EveryThreadOfARunningHubIsATaskOfAGroup) {
  const auto before = qm::base::other_thread_names();
  HubHome h;
  auto running = start_daemon(h.paths(), with_port_zero(), {});
  ASSERT_TRUE(running.has_value()) << running.error();

  // A connection whose head is still arriving keeps a connection thread alive.
  qm::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(running->listener.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string first = "GET /healthz HTTP/1.1\r\n";
  ASSERT_EQ(::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  const auto status = qm::proto::control_roundtrip(running->paths.hub_socket(), "{\"cmd\":\"status\"}\n", 10s);
  ASSERT_TRUE(status.has_value());

  auto hub_threads = [&] {
    std::vector<std::string> now = qm::base::other_thread_names();
    std::vector<std::string> added;
    for (const auto& name : now) {
      if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    }
    return added;
  };
  // A thread just started carries its starter's name until it names itself: look again until
  // every name is a task's.
  auto unowned = [](const std::vector<std::string>& threads) {
    const auto inventory = qm::base::task_inventory();
    std::vector<std::string> out;
    for (const auto& thread : threads) {
      if (std::none_of(inventory.begin(), inventory.end(),
                       [&](const std::string& task) { return task.substr(0, 15) == thread; }))
        out.push_back(thread);
    }
    return out;
  };
  std::vector<std::string> threads = hub_threads();
  const auto by = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while ((std::find(threads.begin(), threads.end(), "hub-conn") == threads.end() || !unowned(threads).empty()) &&
         std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(5ms);
    threads = hub_threads();
  }
  EXPECT_THAT(unowned(threads), ::testing::IsEmpty()) << "threads that are no task of any group";
  for (const char* expected : {"hub-accept", "hub-conn", "hub-admin", "hub-clock"}) {
    EXPECT_NE(std::find(threads.begin(), threads.end(), expected), threads.end()) << expected;
  }
  stop_hub(*running);
}

}  // namespace
}  // namespace qm::hub::testing
