#pragma once
// The failure type of this library: a value or the exact error text a peer or user sees.

#include "qm-base/result.hpp"  // IWYU pragma: export

namespace qm::proto {

using qm::base::fail;

}  // namespace qm::proto
