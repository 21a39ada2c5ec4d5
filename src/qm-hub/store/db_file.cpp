#include "qm-hub/store/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-config/paths.hpp"

namespace qm::hub {

qm::base::Result<void> prepare_db_file(const std::string& path) {
  using qm::base::fail;
  using qm::base::os_error_text;
  if (path.find('/') != std::string::npos) {
    std::string parent = qm::base::parent_of(path);
    if (auto r = qm::config::create_dirs(parent, 0700); !r) return fail(fmt::format("{}: {}", parent, os_error_text(r.error())));
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) return fail(fmt::format("{}: {}", parent, os_error_text(errno)));
    if (st.st_uid != ::getuid())
      return fail(fmt::format("{}: the directory belongs to uid {}, not to this user", parent, st.st_uid));
  }
  qm::base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("{}: {}", path, os_error_text(errno)));
  // An older file may have been left open to others.
  if (::fchmod(fd.get(), 0600) != 0) return fail(fmt::format("{}: {}", path, os_error_text(errno)));
  return {};
}

}  // namespace qm::hub
