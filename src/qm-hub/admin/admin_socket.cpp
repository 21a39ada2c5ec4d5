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
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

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

// The reply line to one request line; nothing for a line that is empty or not UTF-8.
std::optional<std::string> reply_to(const AdminHandler& handler, std::string_view line,
                                    std::optional<std::uint32_t> pid) {
  if (line.empty() || !base::valid_utf8(line)) return std::nullopt;
  proto::Response reply;
  auto request = proto::admin_request_from_str(base::trim_white_space(line));
  if (!request) {
    reply.ok = false;
    reply.error = "bad request: " + request.error();
  } else {
    reply = handler(*request, pid);
  }
  return proto::write_response_line(reply);
}

void send_reply(int fd, std::string_view reply) {
  // A client that went away or stalls past the deadline has nobody left to tell.
  (void)base::write_all(fd, reply, Deadline::after(kAdminSendTimeout));
}

void serve_line(const AdminHandler& handler, int fd, std::string_view line, std::optional<std::uint32_t> pid) {
  if (auto reply = reply_to(handler, line, pid)) send_reply(fd, *reply);
}

}  // namespace

// One thread at a time reads every connection's request (the leader), all at once and without
// blocking, so a crowd of silent peers costs a descriptor each (until their receive limit) and no
// thread. The leader that has read a whole request answers it itself and leaves the reading to a
// thread that waits, so no hand-over stands between a request and its answer: every permission
// prompt of a worker comes through here, one after another. Threads are never more than the
// limit (plus the leader); when all are busy, whole requests wait in a bounded queue. Those that
// have answered wait a while for the next turn, since on a busy machine a new thread can wait
// milliseconds for its first.
// Locks: the handler reaches what an operation reaches (approvals included); the server's own
// lock ("admin requests") is a leaf.
// Each thread holds the server, so one still answering past the stop's grace finds it whole.
class AdminServer::Impl : public std::enable_shared_from_this<AdminServer::Impl> {
 public:
  Impl(std::shared_ptr<const AdminHandler> handler, UniqueFd listener, UniqueFd wake)
      : handler_(std::move(handler)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        tasks_("admin socket", base::TaskGroupOptions{0, kAdminConnStack, kAdminStopGrace}) {}

  int start() {
    {
      OrderedLock lock(mu_);
      ++threads_;
    }
    int err = start_thread("hub-admin");
    if (err != 0) {
      OrderedLock lock(mu_);
      --threads_;
    }
    return err;
  }

  // Serves until `stop` is asked or `end` is readable, then stops the socket's threads.
  void serve_until(const std::stop_token& stop, const UniqueFd& end) {
    UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopped && start() == 0) {
      std::stop_callback woken(stop, [&stopped] {
        const std::uint64_t one = 1;
        (void)::write(stopped.get(), &one, sizeof one);
      });
      pollfd fds[2] = {{end.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
      while (!stop.stop_requested() && ::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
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
      while (!idle_.empty()) wake_idle();
    }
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

  // A thread waiting for a turn; on its own stack while it waits.
  struct Idle {
    base::OrderedCondition turn;
    bool woken = false;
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

  int start_thread(const char* name) {
    return tasks_.start(name, [self = shared_from_this()](std::stop_token stop) { self->run(stop); });
  }

  // Every thread of the socket: reads when nobody does, answers what is queued, or waits a while.
  void run(const std::stop_token& stop) {
    std::optional<Request> mine;
    bool replying = false;
    for (;;) {
      if (mine) {
        auto reply = reply_to(*handler_, mine->line, mine->pid);
        // A reply the socket's buffer holds goes out at once, so this thread is back in a moment:
        // a request that meanwhile finds no thread waiting waits for it, not for a new thread (a
        // client asking one thing after another would otherwise start one for each on a busy
        // machine).
        if (reply && reply->size() <= kQuickReply) {
          OrderedLock lock(mu_);
          ++replying_;
          replying = true;
        }
        if (reply) send_reply(mine->fd.get(), *reply);
        mine.reset();
      }
      bool lead_now = false;
      {
        OrderedLock lock(mu_);
        if (replying) {
          --replying_;
          replying = false;
        }
        // The stop is asked before the lock is taken to empty the queue, so a thread that saw no
        // stop here is already waiting when the stop's wake-up comes.
        const auto until = Deadline::after(kAdminIdleWait);
        for (;;) {
          if (stop.stop_requested()) {
            --threads_;
            return;
          }
          // The reading first: no request is read while it waits for a thread.
          if (!leading_) {
            leading_ = true;
            lead_now = true;
            break;
          }
          if (!queued_.empty()) {
            mine = std::move(queued_.front());
            queued_.pop_front();
            break;
          }
          if (until.expired() || idle_.size() >= kAdminIdleThreads) {
            --threads_;
            return;
          }
          Idle me;
          idle_.push_back(&me);
          while (!me.woken && !until.expired()) (void)me.turn.wait_until(mu_, until.when());
          if (!me.woken) std::erase(idle_, &me);
        }
      }
      if (lead_now) mine = lead(stop);
    }
  }

  // Reads requests until one is whole, then hands the reading on and returns that request to be
  // answered; returns nothing at the stop. Only the leader touches `reading_`.
  std::optional<Request> lead(const std::stop_token& stop) {
    std::vector<Request> whole;
    while (!stop.stop_requested()) {
      read_round(whole);
      if (whole.empty()) continue;
      Request first = std::move(whole.front());
      std::size_t start = 0;
      {
        OrderedLock lock(mu_);
        for (std::size_t i = 1; i < whole.size(); ++i) queue(std::move(whole[i]));
        whole.clear();
        if (idle_.empty() && (threads_ > kAdminConnectionLimit || replying_ > queued_.size())) {
          // Every thread is busy, or one about to be back takes it: the request waits its turn
          // and the reading goes on.
          queue(std::move(first));
          continue;
        }
        leading_ = false;
        // A thread to read on and one for each queued request: those waiting first, then new
        // ones within the limit.
        std::size_t wanted = queued_.size() + 1;
        for (; wanted > 0 && !idle_.empty(); --wanted) wake_idle();
        if (wanted > 0) start = std::min(wanted, kAdminConnectionLimit + 1 - threads_);
        threads_ += start;
      }
      std::size_t started = 0;
      while (started < start && start_thread("hub-admin") == 0) ++started;
      if (started < start) {
        bool lead_on = false;
        {
          OrderedLock lock(mu_);
          threads_ -= start - started;
          lead_on = !leading_;
          leading_ = true;
        }
        // Nobody to read meanwhile: the reading waits for this answer.
        if (lead_on) {
          serve_line(*handler_, first.fd.get(), first.line, first.pid);
          continue;
        }
      }
      return first;
    }
    OrderedLock lock(mu_);
    leading_ = false;
    reading_.clear();
    return std::nullopt;
  }

  // Wakes the thread that began to wait last: it ran most recently, so what it touches is most
  // likely still in the processor's caches (a round trip took half as long again when the
  // turns went round every waiting thread).
  void wake_idle() QM_REQUIRES(mu_) {
    Idle* last = idle_.back();
    idle_.pop_back();
    last->woken = true;
    last->turn.notify_one();
  }

  void queue(Request request) QM_REQUIRES(mu_) {
    // Beyond the bound a request is dropped: closed without a word.
    if (queued_.size() < kAdminQueueLimit) queued_.push_back(std::move(request));
  }

  // One wait for the peers, the listener and the wake-up, then what they sent; whole requests go
  // to `whole`.
  void read_round(std::vector<Request>& whole) {
    fds_.clear();
    fds_.push_back({wake_.get(), POLLIN, 0});
    fds_.push_back({listener_.get(), POLLIN, 0});
    Deadline next = Deadline::never();
    for (const auto& r : reading_) {
      fds_.push_back({r.fd.get(), POLLIN, 0});
      next = next.min(r.deadline);
    }
    int n = ::poll(fds_.data(), fds_.size(), next.poll_ms());
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (fds_[0].revents != 0) {
      std::uint64_t count;
      (void)::read(wake_.get(), &count, sizeof count);
    }
    // What the peers sent; a request read whole goes on, a peer past its limit goes.
    std::deque<Reading> still;
    for (std::size_t i = 0; i < reading_.size(); ++i) {
      Reading& r = reading_[i];
      if (fds_[i + kFixedFds].revents != 0 && take_bytes(r, whole)) continue;
      if (r.deadline.expired()) continue;  // closed without a word
      still.push_back(std::move(r));
    }
    reading_.swap(still);
    if (fds_[1].revents != 0) accept_some(whole);
  }

  // Reads what the peer has sent; true when the connection is done with here (its request went on,
  // or it failed).
  static bool take_bytes(Reading& r, std::vector<Request>& whole) {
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
      whole.push_back(Request{std::move(r.fd), r.pid, std::move(r.bytes)});
      return true;
    }
  }

  // Accepts what waits, a bounded number at a time so that those already connected are read in
  // between. At the limit of connections being read, the one that has waited longest makes room:
  // a peer that sends its request at once is read within a round.
  void accept_some(std::vector<Request>& whole) {
    for (std::size_t i = 0; i < kAdminAcceptsPerRound; ++i) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the oldest peer makes room and the next round accepts again; with
        // none to close, the backlog waits a moment rather than the loop spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (!reading_.empty()) {
            reading_.pop_front();
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        return;
      }
      auto peer = base::our_user_peer(conn.get());
      if (!peer || peer->pid <= 0) continue;
      if (reading_.size() >= kAdminReadingLimit) reading_.pop_front();
      Reading r{std::move(conn), Deadline::after(kAdminReceiveTimeout), static_cast<std::uint32_t>(peer->pid), {}};
      const std::size_t before = whole.size();
      // Most clients have written their request by now.
      if (!take_bytes(r, whole)) reading_.push_back(std::move(r));
      // A whole request is answered at once; whatever else waits is accepted by the next reader.
      if (whole.size() > before) return;
    }
  }

  // The wake-up and the listener come before the connections in the poll set.
  static constexpr std::size_t kFixedFds = 2;
  // Far below what a new connection's send buffer holds.
  static constexpr std::size_t kQuickReply = 64u << 10;

  const std::shared_ptr<const AdminHandler> handler_;
  const UniqueFd listener_;
  const UniqueFd wake_;
  // The leader's alone, handed on with the lead.
  std::deque<Reading> reading_;
  std::vector<pollfd> fds_;
  OrderedMutex mu_{LockRank::admin_requests, "admin requests"};
  std::deque<Request> queued_ QM_GUARDED_BY(mu_);
  bool leading_ QM_GUARDED_BY(mu_) = false;  // a thread reads the requests
  std::size_t threads_ QM_GUARDED_BY(mu_) = 0;
  // Of those, the ones sending a reply that goes out at once, back for a turn in a moment.
  std::size_t replying_ QM_GUARDED_BY(mu_) = 0;
  // Of those, the ones waiting for a turn, the latest to wait last.
  std::vector<Idle*> idle_ QM_GUARDED_BY(mu_);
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
  auto impl = std::make_shared<AdminServer::Impl>(std::move(handler), std::move(listener), std::move(wake));
  auto served = [impl, end = std::make_shared<UniqueFd>(std::move(end))](std::stop_token stop) {
    impl->serve_until(stop, *end);
  };
  if (int err = tasks.start("hub-worker-sock", std::move(served)); err != 0) return fail(os_error_text(err));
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
                                                              std::chrono::milliseconds timeout,
                                                              std::chrono::microseconds awake) {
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

  if (auto ready = base::wait_ready_awake_first(s.get(), POLLIN, awake, deadline); !ready)
    return fail("no answer: " + os_error_text(ready.error().code));
  LineRead read = read_line(s.get(), kAdminReplyLimit, deadline);
  if (read.err != 0) return fail("no answer: " + os_error_text(read.err));
  if (!base::valid_utf8(read.line)) return fail("no answer: stream did not contain valid UTF-8");
  std::string_view answer = base::trim_white_space(read.line);
  auto response = proto::response_from_str(answer);
  if (!response) return fail("unreadable answer: " + truncate_text(answer, kAnswerShown));
  return std::move(*response);
}

}  // namespace qm::hub
