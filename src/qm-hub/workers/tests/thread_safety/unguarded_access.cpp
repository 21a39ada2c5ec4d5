// Must not compile under the clang thread-safety check: a worker's wake-up state read without its
// lock, as an output thread that skipped the lock would. The check that builds this file passes only
// when clang names that read.
#include "qm-hub/workers/claude_worker.hpp"

namespace qm::hub {

class WakeUp {
 public:
  void finish() {
    OrderedLock lock(wake_mu_);
    stderr_done_ = true;
  }
  bool done() { return stderr_done_; }  // planted: no lock held

 private:
  OrderedMutex wake_mu_{LockRank::claude_worker, "claude worker wake-up"};
  bool stderr_done_ QM_GUARDED_BY(wake_mu_) = false;
};

bool use_wake_up() {
  WakeUp w;
  w.finish();
  return w.done();
}

}  // namespace qm::hub
