#pragma once
// The one failure type of the programs: a value or the system's own error text.

#include <string>

#include "qm-base/expected.hpp"

namespace qm::base {

template <class T>
using Result = expected<T, std::string>;

// Shorthand for returning a failure text.
inline unexpected<std::string> fail(std::string text) { return unexpected<std::string>(std::move(text)); }

}  // namespace qm::base
