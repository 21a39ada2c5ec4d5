#pragma once
// Whether whatever answers on the terminal application's control socket can only be the
// application: the socket must sit in a directory that no one but this user can put a socket
// into. The gate and the tab tools ask this before they say a word.

#include <string>

namespace qm::desktop {

enum class RuntimeDir {
  private_dir,  // a real directory (no link) of this user that no one else may enter or write
  missing,      // nothing there: the application cannot be running
  not_private,  // anything else
};

// Looks at the directory that holds `socket_path`.
RuntimeDir check_runtime_dir(const std::string& socket_path);

}  // namespace qm::desktop
