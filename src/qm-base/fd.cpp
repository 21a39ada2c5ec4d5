/*
 * Owns descriptors and runs the read, write and wait loops that blocking and non-blocking
 * descriptors alike need. Every loop retries EINTR and, on EAGAIN, waits in wait_ready until the
 * caller's Deadline, whose poll_ms turns the time left into poll's time-out; a wait that runs out
 * surfaces as EAGAIN. read_all and read_prefix share read_bounded and differ only in whether bytes
 * past the limit fail the read or stay unread. Each failure is an OsResult built by os_fail from
 * the failing call's errno.
 */
#include "qm-base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qm::base {

// The old descriptor is closed without reporting errors; close() is the way to see them.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

OsResult<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before close runs, so a failed close never leaves a number behind to be closed
  // a second time.
  int rc = ::close(std::exchange(fd_, -1));
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (rc == 0 || errno == EINTR) return {};
  return os_fail(errno);
}

[[nodiscard]] OsResult<void> wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // poll_ms rounds up and gives -1 for a never deadline, so such a wait has no limit.
    int n = ::poll(&p, 1, deadline.poll_ms());
    // Readiness also counts POLLERR and POLLHUP, which poll reports whatever `events` asks; the
    // caller's next read or write then meets the condition.
    if (n > 0) return {};
    // Zero means poll's time-out ran out: EAGAIN, as a blocking call with a time-out would report.
    if (n == 0) return os_fail(EAGAIN);
    if (errno != EINTR) return os_fail(errno);
  }
}

namespace {

// Watching awake on the only processor would keep the peer from running.
bool more_than_one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failing sched_getaffinity counts as one processor, so the watching phase is skipped.
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

}  // namespace

[[nodiscard]] OsResult<void> wait_ready_awake_first(int fd, short events, std::chrono::microseconds awake,
                                                    Deadline deadline) {
  if (awake.count() > 0 && more_than_one_processor()) {
    // Watching ends at whichever comes first, the overall deadline or `awake` from now.
    const Deadline watch = deadline.min(Deadline::after(awake));
    for (;;) {
      pollfd p{fd, events, 0};
      // A zero time-out only checks readiness and returns at once.
      int n = ::poll(&p, 1, 0);
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return os_fail(errno);
      // Tested after a poll, so at least one look is taken even when `awake` has already passed.
      if (watch.expired()) break;
      // Anything else waiting for this processor goes first.
      (void)::sched_yield();
    }
  }
  return wait_ready(fd, events, deadline);
}

[[nodiscard]] OsResult<void> write_all(int fd, std::string_view bytes, Deadline deadline) {
  // Starts by assuming a socket; the first ENOTSOCK switches to write(2) for the rest of the call,
  // so a pipe or file costs one failed send.
  bool is_socket = true;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE rather than raising SIGPIPE.
    ssize_t n = is_socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
    if (n < 0 && is_socket && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (!is_socket) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
        continue;
      }
      return os_fail(errno);
    }
    // A short write leaves the rest in `bytes` for the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

[[nodiscard]] OsResult<std::string> read_bounded(int fd, std::size_t limit, Deadline deadline, bool cut,
                                                 std::size_t size_hint = 0) {
  std::string out;
  // The reservation never exceeds `limit`, so a wrong hint cannot allocate more than the caller
  // allows.
  out.reserve(std::min(size_hint, limit));
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (cut) {
      // With `cut`, reading stops once `limit` bytes are held and each read is sized so the limit
      // is never passed; without it a read may go past the limit and fail below.
      if (out.size() >= limit) return out;
      want = std::min(want, limit - out.size());
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The wait's OsResult<void> error is rewrapped as this string result's error.
        if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return unexpected(std::move(ready).error());
        continue;
      }
      return os_fail(errno);
    }
    if (n == 0) return out;
    // Example: limit 100, 80 bytes held, a read of 30 gives 110 > 100, so EFBIG, even if the data
    // ends right there.
    if (out.size() + static_cast<std::size_t>(n) > limit) return os_fail(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

[[nodiscard]] OsResult<std::string> read_all(int fd, std::size_t limit, Deadline deadline, std::size_t size_hint) {
  return read_bounded(fd, limit, deadline, false, size_hint);
}

[[nodiscard]] OsResult<std::string> read_prefix(int fd, std::size_t limit, Deadline deadline) {
  return read_bounded(fd, limit, deadline, true);
}

[[nodiscard]] OsResult<std::string> read_exact(int fd, std::size_t length, Deadline deadline) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    // The wait comes before every read, so even a blocking descriptor is read only when poll says
    // data is there, and never waits past the deadline.
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return unexpected(std::move(ready).error());
    ssize_t n = ::read(fd, out.data() + got, length - got);
    if (n < 0) {
      // EAGAIN after a successful poll just goes back to waiting.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return os_fail(errno);
    }
    // Zero bytes before `length` means the peer closed early.
    if (n == 0) return os_fail(ENODATA);
    got += static_cast<std::size_t>(n);
  }
  return out;
}

[[nodiscard]] OsResult<void> read_exact_pieces(int fd, std::size_t length, Deadline deadline,
                                               std::chrono::milliseconds idle,
                                               const std::function<bool(std::string_view)>& piece) {
  // The buffer is at most 64 KiB and no longer than the body; a length of 0 skips the loop.
  std::vector<char> buf(std::min<std::size_t>(length, 65536));
  std::size_t got = 0;
  while (got < length) {
    // Each wait lasts at most until the earlier of the overall deadline and `idle` from now, so
    // the idle clock restarts with every piece.
    if (auto ready = wait_ready(fd, POLLIN, deadline.min(Deadline::after(idle))); !ready)
      return unexpected(std::move(ready).error());
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), length - got));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return os_fail(errno);
    }
    if (n == 0) return os_fail(ENODATA);
    got += static_cast<std::size_t>(n);
    // The view points into a buffer that the next read reuses, so `piece` must copy anything it
    // keeps.
    if (!piece(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return os_fail(ECANCELED);
  }
  return {};
}

[[nodiscard]] OsResult<void> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_fail(errno);
  int want = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  // F_SETFL is skipped when the flag is already as wanted.
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return os_fail(errno);
  return {};
}

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace qm::base
