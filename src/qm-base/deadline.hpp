#pragma once
// A point on the monotonic clock that every wait of one operation counts down to.

#include <chrono>
#include <climits>

namespace qm::base {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline that never comes.
  static Deadline never() noexcept { return Deadline(Clock::time_point::max()); }
  // now + timeout, saturating: a huge time-out means never, a negative one means already passed.
  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> timeout) noexcept {
    auto now = Clock::now();
    if (timeout <= timeout.zero()) return Deadline(now);
    // Compared in the time-out's own unit (as a double where the units differ), so that no
    // conversion of a huge time-out (milliseconds::max()) can overflow.
    using Seconds = std::chrono::duration<double>;
    if (Seconds(timeout) >= Seconds(Clock::time_point::max() - now)) return never();
    auto step = std::chrono::ceil<Clock::duration>(timeout);
    if (step >= Clock::time_point::max() - now) return never();
    return Deadline(now + step);
  }
  static Deadline at(Clock::time_point when) noexcept { return Deadline(when); }

  Clock::time_point when() const noexcept { return when_; }
  bool is_never() const noexcept { return when_ == Clock::time_point::max(); }
  bool expired() const noexcept { return !is_never() && Clock::now() >= when_; }

  // Time left, zero once passed.
  Clock::duration remaining() const noexcept {
    if (is_never()) return Clock::duration::max();
    auto left = when_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  // Milliseconds for poll(2): rounded up so that a wait never ends before the deadline, -1 for
  // never, capped at INT_MAX.
  int poll_ms() const noexcept {
    if (is_never()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(remaining()).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

  // The earlier of two deadlines.
  Deadline min(Deadline other) const noexcept { return other.when_ < when_ ? other : *this; }

 private:
  explicit Deadline(Clock::time_point when) noexcept : when_(when) {}
  Clock::time_point when_;
};

}  // namespace qm::base
