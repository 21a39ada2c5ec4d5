#pragma once
// The hub's names for the lock order of qm-base.

#include "qm-base/lock_order.hpp"

namespace qm::hub {

using qm::base::LockRank;
using qm::base::lock_order_checked;
using qm::base::OrderedCondition;
using qm::base::OrderedLock;
using qm::base::OrderedMutex;

}  // namespace qm::hub
