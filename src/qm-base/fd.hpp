#pragma once
// Owned descriptors and the loops every reader and writer of a descriptor needs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "qm-base/deadline.hpp"
#include "qm-base/os_error.hpp"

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
  // Closes now and reports what close(2) said; a written file's last error can show only here.
  [[nodiscard]] OsResult<void> close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying on EINTR and short writes. A non-blocking descriptor waits for room
// until the deadline (EAGAIN then). Sockets get MSG_NOSIGNAL.
[[nodiscard]] OsResult<void> write_all(int fd, std::string_view bytes, Deadline deadline = Deadline::never());

// Reads until end of file. More than `limit` bytes is EFBIG; a non-blocking descriptor that stays
// empty until the deadline is EAGAIN. `size_hint`: the length expected (a file's size), room for
// which is taken at once rather than grown piece by piece.
[[nodiscard]] OsResult<std::string> read_all(int fd, std::size_t limit, Deadline deadline = Deadline::never(),
                                             std::size_t size_hint = 0);
// The same, but what lies beyond `limit` is left unread instead of refused.
[[nodiscard]] OsResult<std::string> read_prefix(int fd, std::size_t limit, Deadline deadline = Deadline::never());
// Reads exactly `length` bytes, waiting for each piece until the deadline: EAGAIN at the
// deadline, ENODATA when the stream ends first.
[[nodiscard]] OsResult<std::string> read_exact(int fd, std::size_t length, Deadline deadline);
// Reads exactly `length` bytes in pieces of at most 64 KiB, handing each to `piece` as it comes,
// so a long body never sits in memory whole. Each piece must arrive within `idle` and the whole
// before the deadline (EAGAIN otherwise); ENODATA when the stream ends first; ECANCELED when
// `piece` returns false.
[[nodiscard]] OsResult<void> read_exact_pieces(int fd, std::size_t length, Deadline deadline,
                                               std::chrono::milliseconds idle,
                                               const std::function<bool(std::string_view)>& piece);

// Waits until fd is ready for poll(2) `events` or the deadline passes: EAGAIN at the deadline
// (as a blocking call with a time-out would report it).
[[nodiscard]] OsResult<void> wait_ready(int fd, short events, Deadline deadline);
// The same, but watching awake for the first `awake` (never past the deadline) while this thread
// may run on more than one processor: a peer's answer due within that time is taken at once,
// without the wake-up of a processor that went idle, at the cost of that much processor time.
// Then it sleeps as wait_ready does.
[[nodiscard]] OsResult<void> wait_ready_awake_first(int fd, short events, std::chrono::microseconds awake,
                                                    Deadline deadline);

// Sets or clears O_NONBLOCK.
[[nodiscard]] OsResult<void> set_nonblocking(int fd, bool on);

// The directory part of a path ("." for a bare name, "/" for the root).
std::string parent_of(std::string_view path);

}  // namespace qm::base
