/*
 * Creates, opens, checks and replaces files and directories so that the object written or read is
 * the one checked, owned by this user and closed to others. Checks run on the opened descriptor
 * with fstat and fchmod rather than on the path again, and names are resolved against a directory
 * descriptor through the *at calls with O_NOFOLLOW, so a symbolic link is refused instead of
 * followed. Failures come back as OsError, with own_error giving a specific text where errno alone
 * would not say why. replace_file_at writes to a random temporary name in the same directory,
 * syncs and closes it, then renames it over the target.
 */
#include "qm-base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "qm-base/encoding.hpp"
#include "qm-base/utf8.hpp"

namespace qm::base {

namespace {

OsError own_error(int code, std::string text) { return OsError{code, std::move(text)}; }

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode & 07777)); }

}  // namespace

// O_NONBLOCK keeps a FIFO at the path from making the open wait, and O_NOFOLLOW refuses a link as
// the last part; anything but a regular file is then refused with EINVAL. Every failure reads as
// the path plus errno's text.
Result<UniqueFd> open_lock_file(const std::string& path) {
  auto refused = [&](int err) { return fail(fmt::format("{}: {}", path, os_error_text(err))); };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return refused(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(errno);
  if (!S_ISREG(st.st_mode)) return refused(EINVAL);
  return fd;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // A slash is added only when missing, and an empty base leaves the name alone: ("", "x") gives
  // "x", ("a/", "x") gives "a/x".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Trailing slashes are ignored: "a/b/" gives "b". "/", "" and paths ending in "." or ".." give an
// empty string, which replace_file takes as no file name.
std::string file_name_of(std::string_view path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return {};
  path = path.substr(0, end + 1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

[[nodiscard]] OsResult<void> create_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return os_fail(ENOENT);
  struct stat st{};
  // An existing directory is accepted whatever its mode, also through a symbolic link, since stat
  // follows links.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_fail(ENOTDIR);
  }
  // Ancestors first, then this one; "a/b/" and "a//b" work because empty parts are skipped.
  auto cut = dir.find_last_not_of('/');
  if (cut == std::string::npos) return {};  // "/" itself
  // slash is the separator before the last part: "a/b" first makes "a", while "/a" (slash 0) and
  // "a" (none) have no ancestor to make.
  auto slash = dir.rfind('/', cut);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = create_dirs(dir.substr(0, slash), mode); !r) return r;
  }
  // EEXIST is accepted because the directory may appear between the stat and the mkdir; the umask
  // still narrows `mode`.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return os_fail(errno);
  return {};
}

[[nodiscard]] OsResult<UniqueFd> open_dir(const std::string& path) {
  // An empty path means the current directory.
  const char* p = path.empty() ? "." : path.c_str();
  UniqueFd fd(::open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    struct stat st{};
    // With both flags a link reports ENOTDIR; say what it is.
    if (err == ENOTDIR && ::lstat(p, &st) == 0 && S_ISLNK(st.st_mode))
      return unexpected(own_error(ELOOP, "refusing a symbolic link"));
    return os_fail(err);
  }
  return fd;
}

// Refuses a directory not owned by the real user id or whose mode has any `forbidden` bit; nothing
// is changed.
[[nodiscard]] OsResult<void> check_dir_ours(int dirfd, const std::string& shown, mode_t forbidden) {
  struct stat st{};
  if (::fstat(dirfd, &st) != 0) return os_fail(errno);
  if (st.st_uid != ::getuid())
    return unexpected(own_error(EPERM, fmt::format("refusing to write into {}: it belongs to uid {}", shown, st.st_uid)));
  if (st.st_mode & forbidden)
    return unexpected(own_error(EPERM, fmt::format("refusing to write into {}: other users may write there (mode {})",
                                                   shown, mode_text(st.st_mode))));
  return {};
}

// Works by path: the directory is made 0700 when missing, then lstat refuses a link, another
// owner, or any group or other bit (mode & 077). Unlike private_dir, a loose mode is refused here,
// not tightened.
[[nodiscard]] Result<void> ensure_private_dir(const std::string& dir) {
  if (auto r = create_dirs(dir, 0700); !r)
    return fail(fmt::format("cannot create directory {}: {}", dir, r.error().text));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot use directory {}: {}", dir, errno_text(errno)));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("refusing directory {}: it is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("refusing directory {}: it is not a directory", dir));
  if (st.st_uid != ::getuid())
    return fail(fmt::format("refusing directory {}: it belongs to uid {}, not to uid {}", dir, st.st_uid, ::getuid()));
  if (st.st_mode & 077)
    return fail(fmt::format("refusing directory {}: mode {} lets other users in", dir, mode_text(st.st_mode)));
  return {};
}

namespace {

// An opened directory of ours made private: a loose mode is tightened on this descriptor, so the
// change lands on the directory that was checked. Others' write access without the sticky bit is
// refused rather than repaired: what they may have left inside stays there.
OsResult<UniqueFd> take_private_dir(UniqueFd fd, const std::string& shown) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (st.st_uid != ::getuid())
    return unexpected(own_error(EPERM, fmt::format("refusing to write into {}: it belongs to uid {}", shown, st.st_uid)));
  // 022 means group or other may write. The sticky bit lets such a directory through, because then
  // only an entry's owner may remove or rename it.
  if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))
    return unexpected(own_error(EPERM, fmt::format("refusing to write into {}: other users may write there (mode {})",
                                                   shown, mode_text(st.st_mode))));
  // Also when made just now: the umask may have taken the owner's own rights away.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return os_fail(errno);
  return fd;
}

}  // namespace

OsResult<UniqueFd> private_dir_at(int dirfd, const std::string& name, const std::string& shown) {
  // EEXIST lets an existing entry through; the open below decides whether it is a directory.
  if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) return os_fail(errno);
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    struct stat st{};
    // A link in the last part makes the open report ELOOP or ENOTDIR; fstatat without following
    // says which case it is, so the text can name it.
    if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return unexpected(own_error(ELOOP, fmt::format("refusing {}: it is a symbolic link", shown)));
      return unexpected(own_error(ENOTDIR, fmt::format("refusing {}: it is not a directory", shown)));
    }
    return os_fail(err);
  }
  return take_private_dir(std::move(fd), shown);
}

OsResult<UniqueFd> private_dir(const std::string& path, const std::string& shown) {
  // open_dir refuses a link as the last part; its ELOOP or ENOTDIR is reworded with `shown`.
  if (auto made = create_dirs(path, 0700); !made) return unexpected(std::move(made).error());
  auto fd = open_dir(path);
  if (!fd) {
    if (fd.error().code == ELOOP) return unexpected(own_error(ELOOP, fmt::format("refusing {}: it is a symbolic link", shown)));
    if (fd.error().code == ENOTDIR) return unexpected(own_error(ENOTDIR, fmt::format("refusing {}: it is not a directory", shown)));
    return unexpected(std::move(fd).error());
  }
  return take_private_dir(std::move(*fd), shown);
}

OsResult<UniqueFd> create_new_file_at(int dirfd, const std::string& name, mode_t mode) {
  UniqueFd fd;
  // The open is retried while interrupted; O_EXCL makes an existing name fail with EEXIST rather
  // than be reused.
  do fd.reset(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  while (!fd && errno == EINTR);
  if (!fd) return os_fail(errno);
  // fchmod gives the exact mode, which the umask may have narrowed at creation; if it fails, the
  // new file is removed so no half-made file stays.
  if (::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    ::unlinkat(dirfd, name.c_str(), 0);
    return os_fail(err);
  }
  return fd;
}

OsResult<UniqueFd> private_file_at(int dirfd, const std::string& name, int flags, const std::string& shown) {
  // O_NONBLOCK keeps a FIFO from making the open wait, and it stays set on the returned
  // descriptor.
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd;
  // First tries to create the file fresh with 0600; only when the name already exists is it opened
  // and checked below.
  do fd.reset(::openat(dirfd, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
  while (!fd && errno == EINTR);
  if (fd) {
    if (::fchmod(fd.get(), 0600) != 0) return os_fail(errno);
    return fd;
  }
  if (errno != EEXIST) return os_fail(errno);
  // The existing file is opened without O_CREAT and must then pass the type, owner and mode
  // checks.
  do fd.reset(::openat(dirfd, name.c_str(), flags));
  while (!fd && errno == EINTR);
  if (!fd) {
    if (errno == ELOOP) return unexpected(own_error(ELOOP, fmt::format("refusing {}: it is a symbolic link", shown)));
    return os_fail(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return unexpected(own_error(EINVAL, fmt::format("refusing {}: it is not a regular file", shown)));
  if (st.st_uid != ::getuid())
    return unexpected(own_error(EPERM, fmt::format("refusing {}: it belongs to uid {}", shown, st.st_uid)));
  // Any group or other bit refuses it: 0640 is refused, 0600 accepted.
  if (st.st_mode & 077)
    return unexpected(own_error(EPERM, fmt::format("refusing {}: other users may read or write it (mode {})", shown,
                                                   mode_text(st.st_mode))));
  return fd;
}

// Removes `name` under dirfd with everything inside, returning a bare errno on failure. A plain
// unlink is tried first; EISDIR or EPERM, the errors unlink gives for a directory, lead to opening
// it with O_NOFOLLOW, so a link is unlinked itself and never descended into. ENOENT counts as
// success at both ends.
expected<void, int> remove_tree_at(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return unexpected(errno);
  UniqueFd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return unexpected(errno);
  // The listing uses a duplicate because closedir closes the descriptor given to fdopendir, while
  // `dir` is still needed for the removals below.
  int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return unexpected(errno);
  DIR* d = ::fdopendir(listing);
  if (!d) {
    int err = errno;
    ::close(listing);
    return unexpected(err);
  }
  // All names are collected before any removal, so nothing is unlinked while readdir is still
  // walking the directory.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    if (auto r = remove_tree_at(dir.get(), n); !r) return r;
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(errno);
  return {};
}

// The name is ".stem." plus 16 hex digits from 8 random bytes plus ".tmp", for example
// ".config.0123456789abcdef.tmp".
std::string unique_temp_name(std::string_view stem) {
  std::string out = fmt::format(".{}.", stem);
  for (unsigned char b : random_bytes(8)) out += fmt::format("{:02x}", b);
  return out + ".tmp";
}

[[nodiscard]] OsResult<void> replace_file_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode) {
  // Only one path part is accepted: empty, ".", ".." or anything with a slash is EINVAL.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return unexpected(own_error(EINVAL, "no file name"));
  UniqueFd f;
  std::string tmp;
  // The stem is the target's name when it is text and short enough to leave room for the suffix.
  std::string_view stem = name.size() <= 200 && valid_utf8(name) ? name : std::string_view("tmp");
  // Up to 16 random names are tried; only EEXIST moves on to the next, and any other error ends
  // the call.
  for (int attempt = 0; attempt < 16 && !f; ++attempt) {
    tmp = unique_temp_name(stem);
    f.reset(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f && errno != EEXIST) return os_fail(errno);
  }
  if (!f) return os_fail(EEXIST);
  // give_up closes the descriptor before unlinking the temporary name, so no temporary file
  // outlives any later failure.
  auto give_up = [&](int err) {
    f.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return os_fail(err);
  };
  // The file was created 0600 and gets `mode` only now, exactly, since fchmod ignores the umask.
  if (::fchmod(f.get(), mode) != 0) return give_up(errno);
  if (auto wrote = write_all(f.get(), bytes); !wrote) return give_up(wrote.error().code);
  // fsync comes before the rename, so after a crash the target name never points to contents not
  // yet on disk.
  while (::fsync(f.get()) != 0)
    if (errno != EINTR) return give_up(errno);
  // A network or quota failure can show only at close.
  if (auto closed = f.close(); !closed) return give_up(closed.error().code);
  std::string target(name);
  // renameat replaces the target in one step: a reader opens either the old file or the new one,
  // never a partial write.
  if (::renameat(dirfd, tmp.c_str(), dirfd, target.c_str()) != 0) return give_up(errno);
  return {};
}

[[nodiscard]] OsResult<void> replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string name = file_name_of(path);
  if (name.empty()) return unexpected(own_error(EINVAL, "no parent directory"));
  // The parent is opened without O_NOFOLLOW, so a link to a directory is followed here.
  UniqueFd dir(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_fail(errno);
  return replace_file_at(dir.get(), name, bytes, mode);
}

[[nodiscard]] OsResult<std::string> read_descriptor(int fd, std::size_t limit, std::size_t size_hint) {
  auto r = read_all(fd, limit, Deadline::never(), size_hint);
  // read_all's bare EFBIG is given a text that names the limit.
  if (!r && r.error().code == EFBIG)
    return unexpected(own_error(EFBIG, fmt::format("the file is larger than {} bytes", limit)));
  return r;
}

[[nodiscard]] OsResult<OpenedFile> open_regular_file_at(int dirfd, const std::string& name, std::size_t limit,
                                                        bool no_follow) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP && no_follow) return unexpected(own_error(ELOOP, "refusing a symbolic link"));
    return os_fail(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return unexpected(own_error(EINVAL, "not a regular file"));
  // The fstat size is checked first, so an oversized file is refused without reading;
  // read_descriptor's limit still catches a file that grows meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return unexpected(own_error(EFBIG, fmt::format("the file is larger than {} bytes", limit)));
  // A regular file never blocks; the flag only mattered for the open.
  if (auto blocking = set_nonblocking(fd.get(), false); !blocking) return unexpected(std::move(blocking).error());
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), st};
}

[[nodiscard]] OsResult<FileContent> read_regular_file_at(int dirfd, const std::string& name, std::size_t limit,
                                                         bool no_follow) {
  auto opened = open_regular_file_at(dirfd, name, limit, no_follow);
  if (!opened) return unexpected(std::move(opened).error());
  const struct stat& st = opened->stat;
  // The fstat size is passed as the hint, so the buffer is sized once.
  auto bytes = read_descriptor(opened->fd.get(), limit, static_cast<std::size_t>(opened->size));
  if (!bytes) return unexpected(std::move(bytes).error());
  // Mode (permission bits only), owner, device and inode come from the fstat taken at open, so
  // they describe the same file whose bytes were read.
  return FileContent{std::move(*bytes), st.st_mode & 07777, st.st_uid, st.st_dev, st.st_ino};
}

[[nodiscard]] OsResult<FileContent> read_regular_file(const std::string& path, std::size_t limit, bool no_follow) {
  // AT_FDCWD makes a relative path start at the current directory, as open would.
  return read_regular_file_at(AT_FDCWD, path, limit, no_follow);
}

Result<std::string> own_executable() {
  // readlink neither terminates nor reports truncation, so a result that fills all 4096 bytes is
  // treated as too long.
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return unexpected(os_error_text(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return unexpected(os_error_text(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace qm::base
