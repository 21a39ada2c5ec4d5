#pragma once
// Texts of operating-system errors, thread-safe (never std::strerror).

#include <string>

namespace qm::base {

// "No such file or directory"
std::string errno_text(int err);

// "No such file or directory (os error 2)": the form the programs print for a failed system call.
std::string os_error_text(int err);

}  // namespace qm::base

namespace qm::base {

// A failed system call where the caller branches on the kind: the errno and the text shown.
struct OsError {
  int code = 0;
  std::string text;

  bool not_found() const noexcept;
  // The errno with its plain text ("No such file or directory").
  static OsError from_errno(int err);
};

}  // namespace qm::base
