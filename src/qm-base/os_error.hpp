#pragma once
// Texts of operating-system errors, thread-safe (never std::strerror).

#include <string>

#include "qm-base/expected.hpp"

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

// A value or the failed system call behind its absence.
template <class T>
using OsResult = expected<T, OsError>;

// The failure of a system call that set `err`.
inline unexpected<OsError> os_fail(int err) { return unexpected(OsError::from_errno(err)); }

}  // namespace qm::base
