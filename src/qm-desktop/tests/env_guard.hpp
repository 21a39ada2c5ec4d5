#pragma once
// Kept for the desktop tests: the guard itself lives with the shared test support.

#include "scoped_env.hpp"

namespace qm::desktop::testing {
using qm::testing::EnvGuard;
}  // namespace qm::desktop::testing
