#include "qm-config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"

namespace qm::config {

namespace {

using base::UniqueFd;
using qm::base::unexpected;

unexpected<IoError> own_error(int code, std::string text) { return unexpected(IoError{code, std::move(text)}); }
unexpected<IoError> os_fail(int err) { return unexpected(IoError::from_errno(err)); }

struct Place {
  UniqueFd dir;
  std::string name;
};

// The file's directory, opened once: every later check and use goes through this descriptor,
// so nobody who controls a directory above it can swap it between a check and a use.
[[nodiscard]] qm::base::OsResult<Place> open_place(const std::string& path, bool create) {
  std::string name = base::file_name_of(path);
  if (name.empty()) return own_error(EINVAL, "no parent directory");
  std::string parent = base::parent_of(path);
  if (create) {
    if (auto r = base::create_dirs(parent, 0700); !r) return unexpected(std::move(r).error());
  }
  auto dir = base::open_dir(parent);
  if (!dir) return unexpected(std::move(dir).error());
  return Place{std::move(*dir), std::move(name)};
}

}  // namespace

[[nodiscard]] qm::base::OsResult<void> write_private_file(const std::string& path, const std::string& bytes) {
  auto place = open_place(path, true);
  if (!place) return unexpected(std::move(place).error());
  // Whoever can write into the directory can swap the file under us.
  if (auto ours = base::check_dir_ours(place->dir.get(), base::parent_of(path), 022); !ours)
    return unexpected(std::move(ours).error());
  return base::replace_file_at(place->dir.get(), place->name, bytes, 0600);
}

[[nodiscard]] qm::base::OsResult<PrivateContent> read_private_file(const std::string& path) {
  auto place = open_place(path, false);
  if (!place) return unexpected(std::move(place).error());
  const int dirfd = place->dir.get();
  const char* name = place->name.c_str();
  // No link is followed and every check is made on the descriptor that is read, so the file
  // cannot be swapped between the checks and the read.
  constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd f(::openat(dirfd, name, kReadFlags));
  // A file that others may read but its owner may not (mode 0044, say) is tightened before it
  // is read; that needs a handle that does not ask for read access.
  UniqueFd handle;
  if (!f && errno == EACCES) {
    handle.reset(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return os_fail(EACCES);
  }
  int fd = f ? f.get() : handle.get();
  if (fd < 0) {
    if (errno == ELOOP) return own_error(ELOOP, "refusing a symbolic link");
    return os_fail(errno);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (S_ISLNK(st.st_mode)) return own_error(ELOOP, "refusing a symbolic link");
  if (!S_ISREG(st.st_mode)) return own_error(EINVAL, "not a regular file");
  if (st.st_uid != ::getuid()) return own_error(EPERM, fmt::format("the file belongs to uid {}", st.st_uid));
  if (static_cast<std::uint64_t>(st.st_size) > kPrivateFileLimit)
    return own_error(EFBIG, fmt::format("the file is larger than {} bytes", kPrivateFileLimit));

  PrivateContent out;
  if (st.st_mode & 077) {
    // fchmod does not take an O_PATH handle; its /proc name reaches the same inode.
    int rc = f ? ::fchmod(f.get(), 0600) : ::chmod(fmt::format("/proc/self/fd/{}", handle.get()).c_str(), 0600);
    if (rc != 0) return os_fail(errno);
    out.tightened = true;
  }
  if (!f) {
    // Now readable, or still not (an owner without read permission): that error.
    f.reset(::open(fmt::format("/proc/self/fd/{}", handle.get()).c_str(), kReadFlags & ~O_NOFOLLOW));
    if (!f) return os_fail(errno);
  }
  if (auto blocking = base::set_nonblocking(f.get(), false); !blocking) return unexpected(std::move(blocking).error());
  // Bounded again while reading: the file may grow after the size was looked at.
  auto bytes = base::read_descriptor(f.get(), kPrivateFileLimit);
  if (!bytes) return unexpected(std::move(bytes).error());
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace qm::config
