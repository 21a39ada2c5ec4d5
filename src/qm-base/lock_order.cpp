#include "qm-base/lock_order.hpp"

#include <cstdio>
#include <cstdlib>

namespace qm::base {

#ifdef QM_LOCK_ORDER_CHECKS

namespace {

// The checked locks this thread holds, in the order taken. A plain array: it is never destroyed,
// so a lock taken while the program ends (a group of static lifetime joining its tasks) still
// finds it.
constexpr int kMostHeld = 32;
thread_local const OrderedMutex* held[kMostHeld];
thread_local int held_count = 0;

[[noreturn]] void order_fault(const char* taking, const char* holding) {
  std::fprintf(stderr, "lock order: taking \"%s\" while holding \"%s\"; \"%s\" must be taken first\n", taking,
               holding, taking);
  std::abort();
}

void check_before_lock(const OrderedMutex& m) {
  for (int i = 0; i < held_count; ++i)
    if (static_cast<int>(held[i]->rank()) >= static_cast<int>(m.rank())) order_fault(m.name(), held[i]->name());
  if (held_count == kMostHeld) order_fault(m.name(), "more locks than any thread holds at once");
}

void note_held(const OrderedMutex* m) { held[held_count++] = m; }

}  // namespace

void OrderedMutex::lock() {
  check_before_lock(*this);
  mu_.lock();
  note_held(this);
}

bool OrderedMutex::try_lock() {
  // A try never waits, so it cannot deadlock; it is still recorded as held.
  if (held_count == kMostHeld) order_fault(name_, "more locks than any thread holds at once");
  if (!mu_.try_lock()) return false;
  note_held(this);
  return true;
}

void OrderedMutex::unlock() {
  for (int i = held_count - 1; i >= 0; --i) {
    if (held[i] != this) continue;
    for (int j = i; j + 1 < held_count; ++j) held[j] = held[j + 1];
    --held_count;
    break;
  }
  mu_.unlock();
}

bool lock_order_checked() noexcept { return true; }

#else

void OrderedMutex::lock() { mu_.lock(); }
bool OrderedMutex::try_lock() { return mu_.try_lock(); }
void OrderedMutex::unlock() { mu_.unlock(); }
bool lock_order_checked() noexcept { return false; }

#endif

}  // namespace qm::base
