#include "qm-hub/admin/admin_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/task_group.hpp"
#include "qm-base/unix_socket.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {

namespace {

using base::Deadline;
using base::wait_ready;
using base::os_error_text;
using base::OrderedLock;
using base::OrderedMutex;
using base::LockRank;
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

// Turns one request line into its reply and writes it; nothing for a line that is empty or not
// UTF-8.
void serve_line(const AdminHandler& handler, int fd, std::string_view line, std::optional<std::uint32_t> pid) {
  if (line.empty() || !base::valid_utf8(line)) return;
  proto::Response reply;
  auto request = proto::admin_request_from_str(base::trim_white_space(line));
  if (!request) {
    reply.ok = false;
    reply.error = "bad request: " + request.error();
  } else {
    reply = handler(*request, pid);
  }
  // A client that went away or stalls past the deadline has nobody left to tell.
  (void)base::write_all(fd, proto::write_response_line(reply), Deadline::after(kAdminSendTimeout));
}

}  // namespace

// One thread reads every connection's request, all at once and without blocking, so a crowd of
// silent peers costs a descriptor each (until their receive limit) and no thread. Whole requests
// go to the answering threads, of which there are never more than the limit; those that have
// answered wait a while for the next request, since on a busy machine a new thread can wait
// milliseconds for its first turn and every permission prompt of a worker comes through here.
// Locks: the handler reaches what an operation reaches (approvals included); the server's own
// lock ("admin requests") is a leaf.
// Each thread holds the server, so one still answering past the stop's grace finds it whole.
// A socket served until a process ends (`end`) stops reading when it has, too.
class AdminServer::Impl : public std::enable_shared_from_this<AdminServer::Impl> {
 public:
  Impl(std::shared_ptr<const AdminHandler> handler, UniqueFd listener, UniqueFd wake, UniqueFd end = {})
      : handler_(std::move(handler)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        end_(std::move(end)),
        tasks_("admin socket", base::TaskGroupOptions{0, kAdminConnStack, kAdminStopGrace}) {}

  int start() {
    return tasks_.start("hub-admin", [self = shared_from_this()](std::stop_token stop) { self->read_requests(stop); });
  }

  // Reads the requests on the calling thread until `stop` is asked or the end descriptor is
  // readable, then stops the answering threads.
  void serve(const std::stop_token& stop) {
    {
      std::stop_callback woken(stop, [this] { wake(); });
      read_requests(stop);
    }
    this->stop();
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
  }

  void stop() {
    tasks_.request_stop();
    wake();
    {
      OrderedLock lock(mu_);
      queued_.clear();
    }
    work_.notify_all();
    (void)tasks_.stop_and_join(kAdminStopGrace);
  }

 private:
  // A connection whose request is being read; only its descriptor and its bytes so far.
  struct Reading {
    UniqueFd fd;
    Deadline deadline;
    std::uint32_t pid = 0;
    std::string bytes;
  };

  // A whole request, waiting for a thread to answer it.
  struct Request {
    UniqueFd fd;
    std::uint32_t pid = 0;
    std::string line;
  };

  // The end of a request in what was read so far: the line feed, the size limit, or the end of the
  // stream; 0 while more may come.
  static std::size_t request_end(const Reading& r, bool ended) {
    auto nl = r.bytes.find('\n');
    if (nl != std::string::npos) return std::min(nl + 1, kAdminRequestLimit);
    if (r.bytes.size() >= kAdminRequestLimit) return kAdminRequestLimit;
    return ended ? r.bytes.size() : 0;
  }


  void read_requests(const std::stop_token& stop) {
    std::deque<Reading> reading;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), POLLIN, 0});
      fds.push_back({end_.get(), POLLIN, 0});  // ignored when there is none (-1)
      Deadline next = Deadline::never();
      for (const auto& r : reading) {
        fds.push_back({r.fd.get(), POLLIN, 0});
        next = next.min(r.deadline);
      }
      int n = ::poll(fds.data(), fds.size(), next.poll_ms());
      if (n < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (stop.stop_requested() || fds[2].revents != 0) return;
      if (fds[0].revents != 0) {
        std::uint64_t count;
        (void)::read(wake_.get(), &count, sizeof count);
      }
      // What the peers sent; a request read whole goes on, a peer past its limit goes.
      std::deque<Reading> still;
      for (std::size_t i = 0; i < reading.size(); ++i) {
        Reading& r = reading[i];
        if (fds[i + kFixedFds].revents != 0 && take_bytes(r)) continue;
        if (r.deadline.expired()) continue;  // closed without a word
        still.push_back(std::move(r));
      }
      reading.swap(still);
      if (fds[1].revents != 0) accept_some(reading);
    }
  }

  // Reads what the peer has sent; true when the connection is done with here (its request went on,
  // or it failed).
  bool take_bytes(Reading& r) {
    char buf[kReadBuffer];
    for (;;) {
      ssize_t got = ::recv(r.fd.get(), buf, sizeof buf, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
      }
      r.bytes.append(buf, static_cast<std::size_t>(got));
      std::size_t end = request_end(r, got == 0);
      if (end == 0 && got != 0) continue;
      if (end == 0) return true;  // ended with nothing
      r.bytes.resize(end);
      hand_on(Request{std::move(r.fd), r.pid, std::move(r.bytes)});
      return true;
    }
  }

  // Accepts what waits, a bounded number at a time so that those already connected are read in
  // between. At the limit of connections being read, the one that has waited longest makes room:
  // a peer that sends its request at once is read within a round.
  void accept_some(std::deque<Reading>& reading) {
    for (std::size_t i = 0; i < kAdminAcceptsPerRound; ++i) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the oldest peer makes room and the next round accepts again; with
        // none to close, the backlog waits a moment rather than the loop spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (!reading.empty()) {
            reading.pop_front();
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        return;
      }
      auto peer = base::our_user_peer(conn.get());
      if (!peer || peer->pid <= 0) continue;
      if (reading.size() >= kAdminReadingLimit) reading.pop_front();
      Reading r{std::move(conn), Deadline::after(kAdminReceiveTimeout), static_cast<std::uint32_t>(peer->pid), {}};
      // Most clients have written their request by now.
      if (!take_bytes(r)) reading.push_back(std::move(r));
    }
  }

  void hand_on(Request request) {
    bool start_one = false;
    {
      OrderedLock lock(mu_);
      if (queued_.size() >= kAdminQueueLimit) return;  // dropped: closed without a word
      queued_.push_back(std::move(request));
      if (idle_ < queued_.size() && busy_ < kAdminConnectionLimit) {
        ++busy_;
        start_one = true;
      }
    }
    if (!start_one) {
      work_.notify_one();
      return;
    }
    if (tasks_.start("hub-admin-conn", [self = shared_from_this()](std::stop_token stop) { self->answer(stop); }) !=
        0) {
      OrderedLock lock(mu_);
      --busy_;
    }
  }

  // An answering thread: takes requests while there are some, then waits a while for more.
  void answer(const std::stop_token& stop) {
    for (;;) {
      Request request;
      {
        OrderedLock lock(mu_);
        // The stop is asked before the lock is taken to empty the queue, so a thread that saw no
        // stop here is already waiting when the stop's wake-up comes.
        const auto until = Deadline::after(kAdminIdleWait);
        while (queued_.empty()) {
          if (stop.stop_requested() || until.expired() || idle_ >= kAdminIdleThreads) {
            --busy_;
            return;
          }
          ++idle_;
          (void)work_.wait_until(mu_, until.when());
          --idle_;
        }
        request = std::move(queued_.front());
        queued_.pop_front();
      }
      serve_line(*handler_, request.fd.get(), request.line, request.pid);
    }
  }

  // The wake-up, the listener and the end come before the connections in the poll set.
  static constexpr std::size_t kFixedFds = 3;

  const std::shared_ptr<const AdminHandler> handler_;
  const UniqueFd listener_;
  const UniqueFd wake_;
  const UniqueFd end_;
  OrderedMutex mu_{LockRank::admin_requests, "admin requests"};
  base::OrderedCondition work_;
  std::deque<Request> queued_ QM_GUARDED_BY(mu_);
  std::size_t busy_ QM_GUARDED_BY(mu_) = 0;  // answering threads
  std::size_t idle_ QM_GUARDED_BY(mu_) = 0;  // of those, waiting for a request
  // Last: its destruction joins the threads that use the rest.
  base::TaskGroup tasks_;
};

AdminServer::AdminServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AdminServer::~AdminServer() { stop(); }

void AdminServer::stop() {
  if (impl_) impl_->stop();
}

[[nodiscard]] qm::base::Result<void> serve_socket_until(std::shared_ptr<const AdminHandler> handler,
                                                        UniqueFd listener, UniqueFd end, base::TaskGroup& tasks) {
  if (auto nonblocking = base::set_nonblocking(listener.get(), true); !nonblocking)
    return fail(nonblocking.error().text);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(os_error_text(errno));
  auto impl = std::make_shared<AdminServer::Impl>(std::move(handler), std::move(listener), std::move(wake),
                                                  std::move(end));
  if (int err = tasks.start("hub-worker-sock", [impl](std::stop_token stop) { impl->serve(stop); }); err != 0)
    return fail(os_error_text(err));
  return {};
}

[[nodiscard]] qm::base::Result<std::unique_ptr<AdminServer>> start_admin_socket(
    std::shared_ptr<const AdminHandler> handler, const std::string& socket_path) {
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

  if (!base::set_nonblocking(listener->get(), true)) return fail(os_error_text(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(os_error_text(errno));
  auto impl = std::make_shared<AdminServer::Impl>(std::move(handler), std::move(*listener), std::move(wake));
  if (int err = impl->start(); err != 0) return fail(os_error_text(err));
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

void handle_admin_connection(const AdminHandler& handler, UniqueFd connection) {
  int fd = connection.get();
  // One deadline for the whole request: a peer that drips a byte at a time cannot hold the
  // thread longer than one that sends nothing.
  const auto receive = Deadline::after(kAdminReceiveTimeout);
  if (!base::set_nonblocking(fd, true)) return;

  auto peer = base::our_user_peer(fd);
  if (!peer || peer->pid <= 0) return;

  LineRead read = read_line(fd, kAdminRequestLimit, receive);
  if (read.err != 0) return;
  serve_line(handler, fd, read.line, static_cast<std::uint32_t>(peer->pid));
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
