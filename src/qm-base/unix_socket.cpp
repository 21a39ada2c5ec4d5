#include "qm-base/unix_socket.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"

namespace qm::base {

namespace {

// umask is process-wide: binds made here take turns.
std::mutex g_umask_mu;

}  // namespace

Result<UniqueFd> listen_private_socket(const std::string& path, int backlog) {
  auto failed = [&](int err) { return fail(fmt::format("{}: {}", path, os_error_text(err))); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return fail(fmt::format("{}: path must be shorter than SUN_LEN", path));
  std::memcpy(addr.sun_path, path.data(), path.size());

  std::string dir = parent_of(path);
  if (auto made = create_dirs(dir, 0700); !made) return fail(fmt::format("{}: {}", dir, made.error().text));
  // Whoever may rename entries in the directory can move the socket away and put their own in
  // its place: it must be ours, or a root-owned directory with the sticky bit (like /tmp), in
  // which only the socket's owner may move it.
  auto dirfd = open_dir(dir);
  if (!dirfd) return fail(fmt::format("{}: {}", dir, dirfd.error().text));
  struct stat held{};
  if (::fstat(dirfd->get(), &held) != 0) return fail(fmt::format("{}: {}", dir, os_error_text(errno)));
  const bool others_write = (held.st_mode & 022) != 0;
  const bool ours = held.st_uid == ::getuid();
  if (!(ours && !others_write) && !((ours || held.st_uid == 0) && (held.st_mode & S_ISVTX)))
    return fail(fmt::format("{}: refusing a socket in a directory others may change (owner uid {}, mode {:04o})", dir,
                            held.st_uid, static_cast<unsigned>(held.st_mode & 07777)));
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a left-over socket of ours goes; the path is no way to delete someone's file.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
      return fail(fmt::format("{}: something that is not a socket of this user is in the way", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errno);
  } else if (errno != ENOENT) {
    return failed(errno);
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failed(errno);
  {
    std::lock_guard lock(g_umask_mu);
    mode_t old = ::umask(077);
    int rc = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (rc != 0) return failed(err);
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), backlog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return failed(err);
  }
  // The path must still lead into the directory that was checked.
  struct stat now{};
  if (::stat(dir.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
    return fail(fmt::format("{}: the directory was replaced while the socket was made", dir));
  return listener;
}

std::optional<ucred> our_user_peer(int fd) noexcept {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return std::nullopt;
  if (peer.uid != ::getuid()) return std::nullopt;
  return peer;
}

}  // namespace qm::base
