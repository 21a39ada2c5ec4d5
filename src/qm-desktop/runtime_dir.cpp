/*
 * Checks the directory holding the socket with lstat, so a link there counts as not private
 * instead of being followed.
 */
#include "qm-desktop/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qm-base/fd.hpp"

namespace qm::desktop {

RuntimeDir check_runtime_dir(const std::string& socket_path) {
  struct stat st {};
  if (::lstat(base::parent_of(socket_path).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? RuntimeDir::missing : RuntimeDir::not_private;
  // Mode 0700 passes; 0750 fails the 077 mask.
  bool mine = S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  return mine ? RuntimeDir::private_dir : RuntimeDir::not_private;
}

}  // namespace qm::desktop
