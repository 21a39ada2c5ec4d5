#include "qm-config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qm-config/paths.hpp"
#include "qm-config/text.hpp"

namespace qm::config {

namespace {

IoError own_error(int code, std::string text) { return IoError{code, std::move(text)}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Split {
  std::string parent;
  std::string name;  // empty when the path has no usable file name
};

// Parent and file name of path, or nothing for "" and "/".
std::optional<Split> split_path(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;  // "" or only slashes
  std::string trimmed = path.substr(0, end + 1);
  auto slash = trimmed.rfind('/');
  Split s;
  if (slash == std::string::npos) {
    s.parent = ".";
    s.name = trimmed;
  } else {
    s.parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    s.name = trimmed.substr(slash + 1);
  }
  if (s.name == "." || s.name == "..") s.name.clear();
  return s;
}

// Whoever can write into the parent can swap the file under us.
std::expected<void, IoError> check_parent(const std::string& parent) {
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (st.st_uid != getuid())
    return std::unexpected(own_error(
        EPERM, fmt::format("refusing to write into {}: it belongs to uid {}", parent, st.st_uid)));
  if (st.st_mode & 022)
    return std::unexpected(own_error(
        EPERM, fmt::format("refusing to write into {}: other users may write there (mode {:04o})", parent,
                           static_cast<unsigned>(st.st_mode & 07777))));
  return {};
}

}  // namespace

bool IoError::not_found() const { return code == ENOENT; }

IoError IoError::from_errno(int err) { return IoError{err, std::strerror(err)}; }

std::expected<void, IoError> write_private_file(const std::string& path, const std::string& bytes) {
  auto split = split_path(path);
  if (!split) return std::unexpected(own_error(EINVAL, "no parent directory"));
  if (auto r = create_dirs(split->parent, 0700); !r) return std::unexpected(IoError::from_errno(r.error()));
  if (auto r = check_parent(split->parent); !r) return std::unexpected(r.error());

  std::string name = !split->name.empty() && valid_utf8(split->name) ? split->name : "secret";
  std::string tmp = join_path(split->parent, "." + name + ".tmp");
  ::unlink(tmp.c_str());  // a leftover of an earlier failed write

  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));

  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(own_error(EIO, "failed to write whole buffer"));
    off += static_cast<size_t>(n);
  }
  while (::fsync(f.fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  if (::close(f.release()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<PrivateContent, IoError> read_private_file(const std::string& path) {
  // No link is followed and every check is made on the descriptor that is read, so the file
  // cannot be swapped between the checks and the read.
  constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  Fd f{::open(path.c_str(), kReadFlags)};
  // A file that others may read but its owner may not (mode 0044, say) is tightened before it
  // is read; that needs a handle that does not ask for read access.
  Fd handle;
  if (f.fd < 0 && errno == EACCES) {
    handle.fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle.fd < 0) return std::unexpected(IoError::from_errno(EACCES));
  }
  int fd = f.fd >= 0 ? f.fd : handle.fd;
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(own_error(ELOOP, "refusing a symbolic link"));
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(own_error(ELOOP, "refusing a symbolic link"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(own_error(EINVAL, "not a regular file"));
  if (st.st_uid != getuid())
    return std::unexpected(own_error(EPERM, fmt::format("the file belongs to uid {}", st.st_uid)));

  PrivateContent out;
  if (st.st_mode & 077) {
    // fchmod does not take an O_PATH handle; its /proc name reaches the same inode.
    int rc = f.fd >= 0 ? ::fchmod(f.fd, 0600)
                       : ::chmod(fmt::format("/proc/self/fd/{}", handle.fd).c_str(), 0600);
    if (rc != 0) return std::unexpected(IoError::from_errno(errno));
    out.tightened = true;
  }
  if (f.fd < 0) {
    // Now readable, or still not (an owner without read permission): that error.
    f.fd = ::open(fmt::format("/proc/self/fd/{}", handle.fd).c_str(), kReadFlags & ~O_NOFOLLOW);
    if (f.fd < 0) return std::unexpected(IoError::from_errno(errno));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qm::config
