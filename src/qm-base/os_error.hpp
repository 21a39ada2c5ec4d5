#pragma once
// Texts of operating-system errors, thread-safe (never std::strerror).

#include <string>

namespace qm::base {

// "No such file or directory"
std::string errno_text(int err);

// "No such file or directory (os error 2)": the form the programs print for a failed system call.
std::string os_error_text(int err);

}  // namespace qm::base
