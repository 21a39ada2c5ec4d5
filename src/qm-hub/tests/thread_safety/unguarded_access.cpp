// Must not compile under the clang thread-safety check: a table's guarded field read without its
// lock. The check that builds this file passes only when clang names that read.
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class Counter {
 public:
  void bump() {
    OrderedLock lock(mu_);
    ++count_;
  }
  int peek() const { return count_; }  // planted: no lock held

 private:
  mutable OrderedMutex mu_{LockRank::hub_table, "counter"};
  int count_ QM_GUARDED_BY(mu_) = 0;
};

int use_counter() {
  Counter c;
  c.bump();
  return c.peek();
}

}  // namespace qm::hub
