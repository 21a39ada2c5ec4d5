#pragma once
// Runs an asynchronous portal exchange to its end on the calling thread. An exchange is polled;
// while it is pending it tells the thread's parker what may move it on (a descriptor becoming
// ready, a moment in time) and the thread sleeps until one of those happens or a waker fires.
// The wait adds no limit of its own: every limit is the exchange's.

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "qm-base/fd.hpp"

namespace qm::desktop {

using PortalClock = std::chrono::steady_clock;


// Wakes one parker from any thread. Stays valid (and harmless) after the parker has gone.
class Waker {
 public:
  void wake() const;

 private:
  friend class Parker;
  std::shared_ptr<base::UniqueFd> event_;
};

// One thread's sleeping place. What it watches is cleared at every park, so each poll of the
// exchange says afresh what it waits for.
class Parker {
 public:
  Parker();
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void watch(int fd, short events);
  void wake_at(PortalClock::time_point when);
  Waker waker() const;
  // Sleeps until a watched descriptor is ready, the earliest moment passes or a waker fires.
  void park();

 private:
  std::shared_ptr<base::UniqueFd> event_;
  std::vector<pollfd> fds_;
  std::optional<PortalClock::time_point> until_;
};

template <class T>
class PortalExchange {
 public:
  virtual ~PortalExchange() = default;
  // Moves the exchange as far as it can go without sleeping: its result, or nothing while it
  // still waits for what it has told `parker` to watch.
  virtual std::optional<T> poll(Parker& parker) = 0;
};

// The parker this thread reuses; a wait inside a wait gets a fresh one of its own.
class ThreadParker {
 public:
  ThreadParker();
  ~ThreadParker();
  ThreadParker(const ThreadParker&) = delete;
  ThreadParker& operator=(const ThreadParker&) = delete;
  Parker& get() { return *parker_; }

 private:
  Parker* parker_;
  std::unique_ptr<Parker> own_;
};

template <class T>
T block_on(PortalExchange<T>& exchange) {
  ThreadParker lease;
  for (;;) {
    if (auto done = exchange.poll(lease.get())) return std::move(*done);
    lease.get().park();
  }
}

}  // namespace qm::desktop
