#pragma once
// What runs when remote access is cut and when it is restored, in registration order. Holds the
// "cut hooks" lock only to add or copy a list; the hooks run on the copy with no lock held.

#include <functional>
#include <memory>
#include <vector>

#include "qm-base/link.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

using Hook = std::function<void()>;

class CutHooks {
 public:
  CutHooks() = default;
  CutHooks(const CutHooks&) = delete;
  CutHooks& operator=(const CutHooks&) = delete;

  void on_cut(Hook hook) {
    OrderedLock lock(mu_);
    on_cut_.push_back(std::move(hook));
  }
  void on_uncut(Hook hook) {
    OrderedLock lock(mu_);
    on_uncut_.push_back(std::move(hook));
  }
  std::vector<Hook> cut_hooks() const {
    OrderedLock lock(mu_);
    return on_cut_;
  }
  std::vector<Hook> uncut_hooks() const {
    OrderedLock lock(mu_);
    return on_uncut_;
  }

 private:
  mutable OrderedMutex mu_{LockRank::hub_table, "cut hooks"};
  std::vector<Hook> on_cut_ QM_GUARDED_BY(mu_);
  std::vector<Hook> on_uncut_ QM_GUARDED_BY(mu_);
};

// Registers a link's cut and restore, once per link. The hooks hold the link weakly: its owner
// stops it.
inline void add_cut_hooks(CutHooks& hooks, const std::shared_ptr<qm::base::Link>& link) {
  std::weak_ptr<qm::base::Link> weak = link;
  hooks.on_cut([weak] {
    if (auto l = weak.lock()) l->cut();
  });
  hooks.on_uncut([weak] {
    if (auto l = weak.lock()) l->uncut();
  });
}

}  // namespace qm::hub
