#pragma once
// Files that hold keys, tokens or grants: written atomically with mode 0600, read only when
// they are the user's own regular files, both relative to their directory opened once.

#include <cstddef>
#include <string>

#include "qm-base/os_error.hpp"

namespace qm::config {

// An operating-system failure: errno (or the closest kind for our own refusals) and a text.
using IoError = qm::base::OsError;

struct PrivateContent {
  std::string bytes;
  bool tightened = false;  // the mode was changed to 0600 by this read
};

// The files read this way are small; anything larger is refused (EFBIG).
inline constexpr std::size_t kPrivateFileLimit = 1u << 20;

[[nodiscard]] qm::base::OsResult<void> write_private_file(const std::string& path, const std::string& bytes);
[[nodiscard]] qm::base::OsResult<PrivateContent> read_private_file(const std::string& path);

}  // namespace qm::config
