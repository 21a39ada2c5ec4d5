#include "qm-base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qm::base {

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r: returns the text, which may or may not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

}  // namespace qm::base

namespace qm::base {

bool OsError::not_found() const noexcept { return code == ENOENT; }

OsError OsError::from_errno(int err) { return OsError{err, errno_text(err)}; }

}  // namespace qm::base
