#include "qm-hub/admin/admin_socket.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/utf8.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qm::hub;
using qm::base::UniqueFd;
using qm::proto::AdminRequest;
using qm::proto::Response;
using qm::testing::file_mode;
using qm::testing::TempDir;
namespace admin = qm::proto::admin;

template <class T>
bool holds(const AdminRequest& r) {
  const AdminRequest::variant_type& v = r;
  return std::holds_alternative<T>(v);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

UniqueFd listen_on(const std::string& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = address_of(path);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 16) != 0) return {};
  return s;
}

UniqueFd connect_to(const std::string& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = address_of(path);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return s;
}

// Everything the server sends until it closes (at most 30 s), and how long that took.
struct Heard {
  std::string bytes;
  std::chrono::steady_clock::duration took{};
};
Heard read_to_end(int fd) {
  auto start = std::chrono::steady_clock::now();
  timeval tv{static_cast<time_t>(qm::testing::kEventually.count()), 0};
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  Heard h;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    h.bytes.append(buf, static_cast<std::size_t>(n));
  }
  h.took = std::chrono::steady_clock::now() - start;
  return h;
}

Heard exchange_raw(const std::string& path, const std::string& request) {
  UniqueFd s = connect_to(path);
  if (!s) return {};
  if (!request.empty()) (void)qm::base::write_all(s.get(), request);
  return read_to_end(s.get());
}

// A handler that answers ping with "pong", echoes a revoke's id, holds an approval request until
// the test lets it go, and counts what it was given.
struct Recording {
  std::mutex mu;
  std::condition_variable approvals_cv;
  bool approvals_released = false;
  int calls = 0;
  std::optional<std::uint32_t> last_pid;
  std::set<pid_t> threads;  // that ran the handler

  std::shared_ptr<const AdminHandler> handler() {
    return std::make_shared<const AdminHandler>([this](const AdminRequest& r, std::optional<std::uint32_t> pid) {
      {
        std::lock_guard lock(mu);
        ++calls;
        last_pid = pid;
        threads.insert(::gettid());
      }
      Response reply;
      reply.ok = true;
      if (holds<admin::Ping>(r)) reply.data = "pong";
      if (const auto* revoke = std::get_if<admin::Revoke>(&static_cast<const AdminRequest::variant_type&>(r)))
        reply.data = revoke->id;
      if (holds<admin::ApprovalRequest>(r)) {
        std::unique_lock lock(mu);
        approvals_cv.wait_for(lock, qm::testing::kEventually, [this] { return approvals_released; });
        reply.data = "decided";
      }
      return reply;
    });
  }
  void release_approvals() {
    {
      std::lock_guard lock(mu);
      approvals_released = true;
    }
    approvals_cv.notify_all();
  }
  int call_count() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::size_t thread_count() {
    std::lock_guard lock(mu);
    return threads.size();
  }
};

struct Runtime {
  TempDir tmp;
  std::string dir = tmp / "run";
  std::string socket = dir + "/quellmark-hub.sock";
};

TEST(AdminSocket, ServesRequestsEachOnItsOwnConnection) {
  Runtime rt;
  Recording rec;
  auto server = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(file_mode(rt.socket), 0600);
  EXPECT_EQ(file_mode(rt.dir), 0700);

  auto pong = admin_request(rt.socket, admin::Ping{}, 15s);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_TRUE(pong->ok);
  EXPECT_EQ(pong->data, qm::proto::Value("pong"));
  EXPECT_EQ(rec.last_pid, static_cast<std::uint32_t>(::getpid()));

  // A request that waits keeps only its own connection waiting.
  auto slow = std::async(std::launch::async, [&] {
    return admin_request(rt.socket, admin::ApprovalRequest{"c1", "Bash", nullptr}, 2 * qm::testing::kEventually);
  });
  std::this_thread::sleep_for(200ms);
  std::vector<std::future<qm::base::Result<Response>>> quick;
  for (int i = 0; i < 8; ++i)
    quick.push_back(std::async(std::launch::async, [&, i] {
      return admin_request(rt.socket, admin::Revoke{"device-" + std::to_string(i)}, 15s);
    }));
  for (int i = 0; i < 8; ++i) {
    auto r = quick[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->data, qm::proto::Value("device-" + std::to_string(i)));
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  rec.release_approvals();
  auto decided = slow.get();
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(decided->data, qm::proto::Value("decided"));

  // The reply line as the peer sees it: one line, then the connection ends.
  Heard raw = exchange_raw(rt.socket, "  {\"cmd\":\"ping\"}  \n");
  EXPECT_EQ(raw.bytes, "{\"ok\":true,\"data\":\"pong\"}\n");
}

TEST(AdminSocket, StartRefusesARunningHubAndReplacesAStaleFile) {
  Runtime rt;
  Recording rec;
  ASSERT_TRUE(qm::base::ensure_private_dir(rt.dir));

  // Nothing there yet, then a file a dead hub left behind.
  auto none = admin_request(rt.socket, admin::Ping{}, 3s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the hub is not running (" + rt.socket + ": No such file or directory (os error 2))");
  { UniqueFd stale = listen_on(rt.socket); }
  auto refused = admin_request(rt.socket, admin::Ping{}, 3s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the hub is not running (" + rt.socket + ": Connection refused (os error 111))");

  auto server = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(file_mode(rt.socket), 0600);
  auto second = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another hub already answers on " + rt.socket);
  auto still = admin_request(rt.socket, admin::Ping{}, 15s);
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(still->ok);
}

TEST(AdminSocket, RuntimeDirectoryMustBePrivate) {
  Runtime rt;
  Recording rec;
  ASSERT_EQ(::mkdir(rt.dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(rt.dir.c_str(), 0755), 0);
  auto r = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(rt.dir), std::string::npos) << r.error();
  EXPECT_EQ(file_mode(rt.socket), -1);
}

TEST(AdminSocket, UnreadableRequestsGetABadRequestReply) {
  Runtime rt;
  Recording rec;
  auto server = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_TRUE(server) << server.error();
  std::string over_limit(kAdminRequestLimit + 100, ' ');
  over_limit.replace(0, 12, "{\"cmd\":\"ping");
  const std::string cases[] = {"\n", "   \r\n", "{\"cmd\":\"nope\"}\n", "{\"cmd\":\"ping\"} {}\n",
                               "{\"cmd\":\"revoke\"}\n", over_limit};
  for (const auto& request : cases) {
    Heard h = exchange_raw(rt.socket, request);
    auto reply = qm::proto::response_from_str(h.bytes);
    ASSERT_TRUE(reply) << request.substr(0, 40) << " -> " << h.bytes;
    EXPECT_FALSE(reply->ok);
    ASSERT_TRUE(reply->error);
    EXPECT_TRUE(reply->error->starts_with("bad request: ")) << *reply->error;
    EXPECT_TRUE(h.bytes.ends_with("\n"));
  }
  EXPECT_EQ(rec.call_count(), 0);
}

TEST(AdminSocket, SilentDrippingAndGarbledPeersAreDroppedWithoutAReply) {
  Runtime rt;
  Recording rec;
  auto server = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_TRUE(server) << server.error();

  auto silent = std::async(std::launch::async, [&] { return exchange_raw(rt.socket, ""); });
  auto dripping = std::async(std::launch::async, [&] {
    UniqueFd s = connect_to(rt.socket);
    auto start = std::chrono::steady_clock::now();
    std::string got;
    for (int i = 0; i < 20; ++i) {
      if (::send(s.get(), "{", 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{s.get(), POLLIN, 0};
      if (::poll(&p, 1, 500) > 0) break;
    }
    Heard h = read_to_end(s.get());
    h.took = std::chrono::steady_clock::now() - start;
    return h;
  });
  Heard garbled = exchange_raw(rt.socket, "{\"cmd\":\"\xff\"}\n");
  EXPECT_EQ(garbled.bytes, "");
  // At once, not at the end of the five seconds a silent peer is given.
  EXPECT_LT(garbled.took, 4s);

  for (Heard h : {silent.get(), dripping.get()}) {
    EXPECT_EQ(h.bytes, "");
    EXPECT_GE(h.took, 4500ms);
    EXPECT_LT(h.took, 5s + qm::testing::kLateness);
  }
  EXPECT_EQ(rec.call_count(), 0);
}

// A crowd of 3,000 silent peers of the owner's own user once made the owner's cut fail after 15 s.
// Now one thread reads every request, so the crowd holds no thread (a descriptor each, until its
// receive limit or until newer peers push the oldest out), and the owner is answered at once.
TEST(AdminSocket, ACrowdOfSilentPeersHoldsNoThreadAndTheOwnerIsAnswered) {
  Runtime rt;
  Recording rec;
  auto server = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(admin_request(rt.socket, admin::Ping{}, 15s));
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t want = std::min<rlim_t>(limit.rlim_max, 8192);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const std::size_t before = qm::testing::thread_count();
  std::vector<UniqueFd> silent;
  for (int tries = 0; silent.size() < 3000 && tries < 100000; ++tries) {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(s);
    auto addr = address_of(rt.socket);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      silent.push_back(std::move(s));
      continue;
    }
    // The backlog is full for a moment: the server accepts in rounds.
    ASSERT_EQ(errno, EAGAIN);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(silent.size(), 3000u);
  auto answered = admin_request(rt.socket, admin::Revoke{"owner"}, 15s);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->data, qm::proto::Value("owner"));
  // The reading thread and the answering threads: none per peer.
  EXPECT_LE(qm::testing::thread_count(), before + kAdminIdleThreads) << silent.size() << " connections open";
  EXPECT_EQ(rec.call_count(), 2);
}

// A new thread can wait milliseconds for its first turn on a busy machine, so one request after
// another is served by the threads that already wait; one held by a waiting request is not
// handed anything.
TEST(AdminSocket, RequestsOneAfterAnotherReuseWaitingThreads) {
  Runtime rt;
  Recording rec;
  auto server = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_TRUE(server) << server.error();
  auto slow = std::async(std::launch::async, [&] {
    return admin_request(rt.socket, admin::ApprovalRequest{"c1", "Bash", nullptr}, 2 * qm::testing::kEventually);
  });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 40; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto r = admin_request(rt.socket, admin::Revoke{"device-" + std::to_string(i)}, 15s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->data, qm::proto::Value("device-" + std::to_string(i)));
    // Handed to the held thread, it would wait until the test lets the approval go.
    EXPECT_LT(std::chrono::steady_clock::now() - started, qm::testing::kLateness)
        << "request " << i << " waited for the held thread";
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  rec.release_approvals();
  // Far fewer threads than requests. Calm, they are the held one and at most one more than wait
  // at a time; on a busy machine a woken thread can still be waiting for a processor when the
  // next request comes, and a new one then takes its turn.
  EXPECT_LE(rec.thread_count(), 3 * (kAdminIdleThreads + 2));
  auto decided = slow.get();
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(rec.call_count(), 41);
}

// Requests held beyond the limit of threads wait their turn: never more threads than the limit
// answer at once (plus the one reading), and each waiting request is answered once a thread is
// free, a ping behind them too.
TEST(AdminSocket, RequestsBeyondTheThreadLimitWaitTheirTurn) {
  Runtime rt;
  Recording rec;
  auto server = start_admin_socket(rec.handler(), rt.socket);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(admin_request(rt.socket, admin::Ping{}, 15s));
  const std::size_t before = qm::testing::thread_count();
  const int held = static_cast<int>(kAdminConnectionLimit) + 4;
  std::vector<std::future<qm::base::Result<Response>>> asked;
  for (int i = 0; i < held; ++i)
    asked.push_back(std::async(std::launch::async, [&] {
      return admin_request(rt.socket, admin::ApprovalRequest{"c1", "Bash", nullptr}, 2 * qm::testing::kEventually);
    }));
  const auto until = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (rec.call_count() < 1 + static_cast<int>(kAdminConnectionLimit) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto ping = std::async(std::launch::async, [&] { return admin_request(rt.socket, admin::Ping{}, 15s); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.call_count(), 1 + static_cast<int>(kAdminConnectionLimit));
  EXPECT_EQ(ping.wait_for(0s), std::future_status::timeout);
  // The test's own threads: one per request and the ping's.
  EXPECT_LE(qm::testing::thread_count(), before + static_cast<std::size_t>(held) + 1 + kAdminConnectionLimit + 1);
  rec.release_approvals();
  for (auto& a : asked) {
    auto r = a.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->data, qm::proto::Value("decided"));
  }
  auto pong = ping.get();
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(pong->data, qm::proto::Value("pong"));
  EXPECT_EQ(rec.call_count(), 1 + held + 1);
}

// A directory under `tmp` that uid 65534 may enter and write in; empty on failure.
std::string open_to_everyone(TempDir& tmp) {
  std::string dir = tmp / "open";
  if (::chmod(tmp.path().c_str(), 0711) != 0 || ::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0)
    return {};
  return dir;
}

TEST(AdminSocket, PeerOfAnotherUserIsNotServed) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  TempDir tmp;
  std::string open_dir = open_to_everyone(tmp);
  ASSERT_FALSE(open_dir.empty());
  std::string path = open_dir + "/admin.sock";
  UniqueFd listener = listen_on(path);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  Recording rec;
  auto handler = rec.handler();
  std::thread server([&] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) handle_admin_connection(*handler, std::move(conn));
  });
  // 0: connected and heard nothing back before the server hung up. The server may hang up
  // before the request is even written, so a failed write is part of being refused.
  int status = qm::testing::run_as_nobody([&] {
    UniqueFd s = connect_to(path);
    if (!s) return 10;
    (void)qm::base::write_all(s.get(), "{\"cmd\":\"shutdown\"}\n");
    return read_to_end(s.get()).bytes.empty() ? 0 : 12;
  });
  server.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rec.call_count(), 0);
}

TEST(AdminClient, RefusesAServerOfAnotherUserBeforeSendingAByte) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  TempDir tmp;
  std::string open_dir = open_to_everyone(tmp);
  ASSERT_FALSE(open_dir.empty());
  std::string path = open_dir + "/quellmark-hub.sock";

  // The child serves as uid 65534: 0 when the client went away without sending anything.
  auto child = std::async(std::launch::async, [&] {
    return qm::testing::run_as_nobody([&] {
      UniqueFd l = listen_on(path);
      if (!l || ::chmod(path.c_str(), 0777) != 0) return 20;
      pollfd p{l.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return 21;
      UniqueFd conn(::accept(l.get(), nullptr, nullptr));
      if (!conn) return 22;
      return read_to_end(conn.get()).bytes.empty() ? 0 : 23;
    });
  });
  for (int i = 0; i < 500 && file_mode(path) != 0777; ++i) std::this_thread::sleep_for(10ms);
  auto r = admin_request(path, admin::Answer{"a1", true}, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing the server at " + path + ": it runs as uid 65534, not as this user");
  EXPECT_EQ(child.get(), 0);
}

// A fake hub that reads one request line and answers with fixed bytes (or stalls).
class FakeHub {
 public:
  FakeHub(const std::string& path, std::string answer, bool stall = false) : listener_(listen_on(path)) {
    thread_ = std::thread([this, answer = std::move(answer), stall] {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      std::string got;
      char c;
      while (::recv(conn.get(), &c, 1, 0) == 1) {
        got.push_back(c);
        if (c == '\n') break;
      }
      request_.set_value(got);
      if (stall) {
        read_to_end(conn.get());
        return;
      }
      (void)qm::base::write_all(conn.get(), answer);
    });
  }
  ~FakeHub() { thread_.join(); }
  std::string request() { return request_.get_future().get(); }

 private:
  UniqueFd listener_;
  std::promise<std::string> request_;
  std::thread thread_;
};

TEST(AdminClient, AnswersAsTheCallerSeesThem) {
  std::string x250(250, 'x'), x200(200, 'x');
  struct Case {
    std::string answer;
    std::string error;  // empty: a Response comes back
  } cases[] = {
      {"{\"ok\":false,\"error\":\"that question is no longer waiting\"}\n", ""},
      {" {\"ok\":true,\"data\":{\"pid\":7}} \n", ""},
      {x250 + "\n", "unreadable answer: " + x250.substr(0, 199) + "\xe2\x80\xa6"},
      {x200 + "\n", "unreadable answer: " + x200},
      {"", "unreadable answer: "},
      {"{\"ok\":true}\n{\"ok\":false}\n", ""},
      {"\xff\xfe\n", "no answer: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp / "quellmark-hub.sock";
    FakeHub hub(path, c.answer);
    auto r = admin_request(path, admin::Audit{5}, 5s);
    EXPECT_EQ(hub.request(), qm::proto::write_admin_request_line(admin::Audit{5}));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      auto want = qm::proto::response_from_str(qm::base::trim_white_space(c.answer.substr(0, c.answer.find('\n'))));
      ASSERT_TRUE(want);
      EXPECT_EQ(r->ok, want->ok);
      EXPECT_EQ(r->error, want->error);
      EXPECT_EQ(r->data, want->data);
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AdminClient, AStalledHubIsGivenUpAtTheDeadline) {
  TempDir tmp;
  std::string path = tmp / "quellmark-hub.sock";
  auto start = std::chrono::steady_clock::now();
  {
    FakeHub hub(path, "", /*stall=*/true);
    auto r = admin_request(path, admin::Status{}, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no answer: Resource temporarily unavailable (os error 11)");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 300ms + qm::testing::kLateness);
  }
}

}  // namespace
