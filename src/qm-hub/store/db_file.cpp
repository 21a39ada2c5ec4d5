#include "qm-hub/store/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qm-config/paths.hpp"

namespace qm::hub {

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<void, std::string> prepare_db_file(const std::string& path) {
  std::string parent = parent_dir(path);
  if (!parent.empty()) {
    if (auto r = qm::config::create_dirs(parent, 0700); !r)
      return std::unexpected(fmt::format("{}: {}", parent, std::strerror(r.error())));
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", parent, std::strerror(errno)));
    if (st.st_uid != getuid())
      return std::unexpected(fmt::format("{}: the directory belongs to uid {}, not to this user", parent, st.st_uid));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0600);  // an older file may have been left open to others
  ::close(fd);
  return {};
}

}  // namespace qm::hub
