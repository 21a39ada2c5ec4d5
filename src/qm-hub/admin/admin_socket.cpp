#include "qm-hub/admin/admin_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/thread.hpp"
#include "qm-base/unix_socket.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {

namespace {

using base::Deadline;
using base::wait_ready;
using base::os_error_text;
using base::UniqueFd;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kAnswerShown = 200;

qm::base::unexpected<std::string> fail(std::string text) { return qm::base::unexpected<std::string>(std::move(text)); }

// Fills `addr` for `path`; false when the path does not fit.
bool socket_address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// One line of at most `limit` bytes, up to and including the first line feed or the end of the
// stream, read through a small buffer; errno on failure (EAGAIN when the deadline passed).
struct LineRead {
  std::string line;
  int err = 0;
};
LineRead read_line(int fd, std::size_t limit, Deadline deadline) {
  LineRead out;
  char buf[kReadBuffer];
  while (out.line.size() < limit) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) {
      out.err = ready.error().code;
      return out;
    }
    std::size_t want = std::min(sizeof buf, limit - out.line.size());
    // Peek first, so nothing after the line feed is taken off the socket.
    ssize_t n = ::recv(fd, buf, want, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out.err = errno;
      return out;
    }
    if (n == 0) break;
    auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
    ssize_t got = ::recv(fd, buf, take, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out.err = errno;
      return out;
    }
    if (got == 0) break;
    out.line.append(buf, static_cast<std::size_t>(got));
    if (nl && static_cast<std::size_t>(got) == take) break;
  }
  return out;
}

// The connections of one socket being served, each on a thread of its own while it is served.
// A thread that has served its connection waits a while for the next one: on a busy machine a
// new thread can wait milliseconds for its first turn on a processor, a waiting one is woken at
// once, and every permission prompt of a worker comes through here.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  explicit ConnectionThreads(std::shared_ptr<const AdminHandler> handler) : handler_(std::move(handler)) {}

  // Waits for a free place among the connections served at once.
  void take() {
    std::unique_lock lock(mu_);
    // Every holder lets go within the request limits; the timed wait only guards a lost wake-up.
    while (busy_ >= kAdminConnectionLimit) freed_.wait_for(lock, std::chrono::seconds(1));
    ++busy_;
  }

  // Serves `conn` in the place taken for it: on a waiting thread, else on a new one.
  void serve(UniqueFd conn) {
    {
      std::lock_guard lock(mu_);
      // Each queued connection has a waiting thread of its own to take it.
      if (queued_.size() < idle_) {
        queued_.push_back(std::move(conn));
        work_.notify_one();
        return;
      }
    }
    auto shared = std::make_shared<UniqueFd>(std::move(conn));
    int err = base::start_detached_thread("hub-admin-conn", kAdminConnStack,
                                          [self = shared_from_this(), shared] { self->run(std::move(*shared)); });
    if (err != 0) give_back();  // not started: `shared` closes the connection
  }

  // Frees the place taken for a connection.
  void give_back() {
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    freed_.notify_one();
  }

 private:
  void run(UniqueFd conn) {
    for (;;) {
      handle_admin_connection(*handler_, std::move(conn));
      give_back();
      std::unique_lock lock(mu_);
      if (idle_ >= kAdminIdleThreads) return;
      ++idle_;
      bool handed = work_.wait_for(lock, kAdminIdleWait, [this] { return !queued_.empty(); });
      --idle_;
      if (!handed) return;
      conn = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  const std::shared_ptr<const AdminHandler> handler_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable work_;
  std::size_t busy_ = 0;
  std::size_t idle_ = 0;          // threads waiting for a connection
  std::deque<UniqueFd> queued_;  // never longer than `idle_`
};

// Takes one connection from `listener` to a connection thread. A peer gone before it was taken
// (EAGAIN) is passed over; out of descriptors or memory, accepting again at once would only spin,
// so the backlog waits a moment.
void serve_next(ConnectionThreads& threads, const UniqueFd& listener) {
  threads.take();
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) {
    threads.give_back();
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  threads.serve(std::move(conn));
}

void admin_accept_loop(std::shared_ptr<const AdminHandler> handler, UniqueFd listener) {
  auto threads = std::make_shared<ConnectionThreads>(std::move(handler));
  for (;;) {
    serve_next(*threads, listener);
  }
}

// Accepts on a non-blocking listener until `end` becomes readable, then closes the listener.
void accept_until_end(std::shared_ptr<const AdminHandler> handler, UniqueFd listener, UniqueFd end) {
  auto threads = std::make_shared<ConnectionThreads>(std::move(handler));
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {end.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    serve_next(*threads, listener);
  }
}

}  // namespace

[[nodiscard]] qm::base::Result<void> serve_socket_until(std::shared_ptr<const AdminHandler> handler,
                                                        UniqueFd listener, UniqueFd end) {
  if (auto nonblocking = base::set_nonblocking(listener.get(), true); !nonblocking)
    return fail(nonblocking.error().text);
  auto shared = std::make_shared<std::pair<UniqueFd, UniqueFd>>(std::move(listener), std::move(end));
  if (int err = base::start_detached_thread("hub-worker-sock", 0, [handler = std::move(handler), shared] {
        accept_until_end(handler, std::move(shared->first), std::move(shared->second));
      });
      err != 0)
    return fail(os_error_text(err));
  return {};
}

[[nodiscard]] qm::base::Result<void> start_admin_socket(std::shared_ptr<const AdminHandler> handler,
                                                        const std::string& socket_path) {
  // Whoever can reach the socket can steer the hub: its directory is ours and closed to others.
  std::string dir = base::parent_of(socket_path);
  if (auto made = base::create_dirs(dir, 0700); !made)
    return fail(fmt::format("{}: {}", dir, os_error_text(made.error().code)));
  auto dirfd = base::open_dir(dir);
  if (!dirfd) return fail(fmt::format("{}: {}", dir, dirfd.error().text));
  if (auto ours = base::check_dir_ours(dirfd->get(), dir, 077); !ours) return fail(ours.error().text);

  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) return fail(fmt::format("{}: path must be shorter than SUN_LEN", socket_path));

  {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return fail(fmt::format("{}: {}", socket_path, os_error_text(errno)));
    int rc;
    do rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    // A full backlog (EAGAIN) is a server too.
    if (rc == 0 || errno == EAGAIN) return fail(fmt::format("another hub already answers on {}", socket_path));
  }
  auto listener = base::listen_private_socket(socket_path, SOMAXCONN);
  if (!listener) return fail(listener.error());

  auto shared = std::make_shared<UniqueFd>(std::move(*listener));
  if (int err = base::start_detached_thread("hub-admin", 0, [handler = std::move(handler), shared] {
        admin_accept_loop(handler, std::move(*shared));
      });
      err != 0)
    return fail(os_error_text(err));
  return {};
}

void handle_admin_connection(const AdminHandler& handler, UniqueFd connection) {
  int fd = connection.get();
  // One deadline for the whole request: a peer that drips a byte at a time cannot hold the
  // thread longer than one that sends nothing.
  const auto receive = Deadline::after(kAdminReceiveTimeout);
  if (!base::set_nonblocking(fd, true)) return;

  auto peer = base::our_user_peer(fd);
  if (!peer || peer->pid == 0) return;

  LineRead read = read_line(fd, kAdminRequestLimit, receive);
  if (read.err != 0 || read.line.empty() || !base::valid_utf8(read.line)) return;

  proto::Response reply;
  auto request = proto::admin_request_from_str(base::trim_white_space(read.line));
  if (!request) {
    reply.ok = false;
    reply.error = "bad request: " + request.error();
  } else {
    std::optional<std::uint32_t> pid;
    if (peer->pid > 0) pid = static_cast<std::uint32_t>(peer->pid);
    reply = handler(*request, pid);
  }
  // A client that went away or stalls past the deadline has nobody left to tell.
  (void)base::write_all(fd, proto::write_response_line(reply), Deadline::after(kAdminSendTimeout));
}

[[nodiscard]] qm::base::Result<proto::Response> admin_request(const std::string& socket_path,
                                                              const proto::AdminRequest& request,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = Deadline::after(timeout);
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return fail(os_error_text(errno));
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr))
    return fail(fmt::format("the hub is not running ({}: path must be shorter than SUN_LEN)", socket_path));

  // A Unix-socket connect waits only while the server's backlog is full; that shows as EAGAIN
  // here and is tried again until the deadline.
  while (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && timeout.count() > 0 && !deadline.expired()) {
      std::this_thread::sleep_for(
          std::min<Deadline::Clock::duration>(std::chrono::milliseconds(10), deadline.remaining()));
      continue;
    }
    return fail(fmt::format("the hub is not running ({}: {})", socket_path, os_error_text(err)));
  }
  if (timeout.count() <= 0) return fail("cannot set a 0 duration timeout");

  // Requests carry answers to approvals and pairing offers come back: only a server of our own
  // user may see them, and another is told nothing.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return fail(os_error_text(errno));
  if (peer.uid != ::getuid())
    return fail(fmt::format("refusing the server at {}: it runs as uid {}, not as this user", socket_path, peer.uid));

  if (auto wrote = base::write_all(s.get(), proto::write_admin_request_line(request), deadline); !wrote)
    return fail(os_error_text(wrote.error().code));

  LineRead read = read_line(s.get(), kAdminReplyLimit, deadline);
  if (read.err != 0) return fail("no answer: " + os_error_text(read.err));
  if (!base::valid_utf8(read.line)) return fail("no answer: stream did not contain valid UTF-8");
  std::string_view answer = base::trim_white_space(read.line);
  auto response = proto::response_from_str(answer);
  if (!response) return fail("unreadable answer: " + truncate_text(answer, kAnswerShown));
  return std::move(*response);
}

}  // namespace qm::hub
