#include "qm-hub/util/lock_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qm::hub {

#ifdef QM_LOCK_ORDER_CHECKS

namespace {

// The checked locks this thread holds, in the order taken.
thread_local std::vector<const OrderedMutex*> held;

void check_before_lock(const OrderedMutex& m) {
  for (const OrderedMutex* h : held) {
    if (static_cast<int>(h->rank()) >= static_cast<int>(m.rank())) {
      std::fprintf(stderr, "lock order: taking \"%s\" while holding \"%s\"; \"%s\" must be taken first\n", m.name(),
                   h->name(), m.name());
      std::abort();
    }
  }
}

}  // namespace

void OrderedMutex::lock() {
  check_before_lock(*this);
  mu_.lock();
  held.push_back(this);
}

bool OrderedMutex::try_lock() {
  // A try never waits, so it cannot deadlock; it is still recorded as held.
  if (!mu_.try_lock()) return false;
  held.push_back(this);
  return true;
}

void OrderedMutex::unlock() {
  auto it = std::find(held.rbegin(), held.rend(), this);
  if (it != held.rend()) held.erase(std::next(it).base());
  mu_.unlock();
}

bool lock_order_checked() noexcept { return true; }

#else

void OrderedMutex::lock() { mu_.lock(); }
bool OrderedMutex::try_lock() { return mu_.try_lock(); }
void OrderedMutex::unlock() { mu_.unlock(); }
bool lock_order_checked() noexcept { return false; }

#endif

}  // namespace qm::hub
