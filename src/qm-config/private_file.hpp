#pragma once
// Files that hold keys, tokens or grants: written atomically with mode 0600, read only when
// they are the user's own regular files.

#include <expected>
#include <string>

namespace qm::config {

// An operating-system failure: errno (or the closest kind for our own refusals) and a text.
struct IoError {
  int code = 0;
  std::string text;

  bool not_found() const;
  static IoError from_errno(int err);
};

struct PrivateContent {
  std::string bytes;
  bool tightened = false;  // the mode was changed to 0600 by this read
};

std::expected<void, IoError> write_private_file(const std::string& path, const std::string& bytes);
std::expected<PrivateContent, IoError> read_private_file(const std::string& path);

}  // namespace qm::config
