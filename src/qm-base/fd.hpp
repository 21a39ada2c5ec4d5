#pragma once
// Owned descriptors and the loops every reader and writer of a descriptor needs.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "qm-base/deadline.hpp"
#include "qm-base/result.hpp"

namespace qm::base {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close(2) said (0 or errno); a written file's last error can
  // show only here.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte, retrying on EINTR and short writes; errno on failure. A non-blocking
// descriptor waits for room until the deadline (EAGAIN then). Sockets get MSG_NOSIGNAL.
int write_all(int fd, std::string_view bytes, Deadline deadline = Deadline::never()) noexcept;

// Reads until end of file. More than `limit` bytes is EFBIG; errno on failure.
struct ReadAll {
  std::string bytes;
  int err = 0;
};
ReadAll read_all(int fd, std::size_t limit, Deadline deadline = Deadline::never());
// The same, but what lies beyond `limit` is left unread instead of refused.
ReadAll read_prefix(int fd, std::size_t limit, Deadline deadline = Deadline::never());
// Reads exactly `length` bytes, waiting for each piece until the deadline: EAGAIN at the
// deadline, ENODATA when the stream ends first, else errno.
ReadAll read_exact(int fd, std::size_t length, Deadline deadline);

// Waits until fd is ready for poll(2) `events` or the deadline passes: 0, EAGAIN at the
// deadline (as a blocking call with a time-out would report it), else errno.
int wait_ready(int fd, short events, Deadline deadline) noexcept;

// Sets or clears O_NONBLOCK; errno on failure.
int set_nonblocking(int fd, bool on) noexcept;

// The directory part of a path ("." for a bare name, "/" for the root).
std::string parent_of(std::string_view path);

}  // namespace qm::base
