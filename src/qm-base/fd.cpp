#include "qm-base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  // Linux releases the descriptor even when close reports EINTR: never retry.
  return rc == 0 || errno == EINTR ? 0 : errno;
}

int wait_ready(int fd, short events, Deadline deadline) noexcept {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, deadline.poll_ms());
    if (n > 0) return 0;
    if (n == 0) return EAGAIN;
    if (errno != EINTR) return errno;
  }
}

int write_all(int fd, std::string_view bytes, Deadline deadline) noexcept {
  bool is_socket = true;
  while (!bytes.empty()) {
    ssize_t n = is_socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
    if (n < 0 && is_socket && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (!is_socket) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int err = wait_ready(fd, POLLOUT, deadline)) return err;
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

ReadAll read_bounded(int fd, std::size_t limit, Deadline deadline, bool cut) {
  ReadAll out;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (cut) {
      if (out.bytes.size() >= limit) return out;
      want = std::min(want, limit - out.bytes.size());
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int err = wait_ready(fd, POLLIN, deadline)) {
          out.err = err;
          return out;
        }
        continue;
      }
      out.err = errno;
      return out;
    }
    if (n == 0) return out;
    if (out.bytes.size() + static_cast<std::size_t>(n) > limit) {
      out.err = EFBIG;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ReadAll read_all(int fd, std::size_t limit, Deadline deadline) { return read_bounded(fd, limit, deadline, false); }

ReadAll read_prefix(int fd, std::size_t limit, Deadline deadline) { return read_bounded(fd, limit, deadline, true); }

ReadAll read_exact(int fd, std::size_t length, Deadline deadline) {
  ReadAll out;
  out.bytes.resize(length);
  std::size_t got = 0;
  while (got < length) {
    if (int err = wait_ready(fd, POLLIN, deadline)) {
      out.err = err;
      break;
    }
    ssize_t n = ::read(fd, out.bytes.data() + got, length - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      out.err = errno;
      break;
    }
    if (n == 0) {
      out.err = ENODATA;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

int set_nonblocking(int fd, bool on) noexcept {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  int want = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return errno;
  return 0;
}

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace qm::base
