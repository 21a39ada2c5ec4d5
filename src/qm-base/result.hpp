#pragma once
// The one failure type of the programs: a value or the system's own error text.

#include <expected>
#include <string>

namespace qm::base {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning a failure text.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace qm::base
