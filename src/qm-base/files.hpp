#pragma once
// Files the programs own: directories created and checked as ours, whole-file reads with a bound,
// and the atomic replace (a unique temporary sibling, flushed, closed with its error checked,
// renamed over the target), all relative to a directory opened once.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qm-base/expected.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/result.hpp"

namespace qm::base {

// "Join": one '/' between base and name, none added when base already ends in '/'.
std::string join_path(std::string_view base, std::string_view name);

// The last component of a path ("" for "", "/" and paths ending in "." or "..").
std::string file_name_of(std::string_view path);

// A lock file for flock: opened for writing, created with mode 0600 when missing, never truncated,
// never through a link, and only a plain file. The error is "{path}: {reason}".
[[nodiscard]] Result<UniqueFd> open_lock_file(const std::string& path);

// Creates dir and every missing ancestor with `mode`, leaving existing ones alone; the first
// failure.
[[nodiscard]] OsResult<void> create_dirs(const std::string& dir, mode_t mode);

// Opens a directory for use with the *at calls; a link in the last component is refused (ELOOP).
[[nodiscard]] OsResult<UniqueFd> open_dir(const std::string& path);

// Whether an opened directory is ours and closed to others: owned by this process's real user and
// without the `forbidden` mode bits (022: nobody else may write; 077: nobody else may enter).
// The refusal names `shown`: "refusing to write into {shown}: it belongs to uid N" /
// "...: other users may write there (mode 0777)".
[[nodiscard]] OsResult<void> check_dir_ours(int dirfd, const std::string& shown, mode_t forbidden);

// Creates dir (and missing ancestors) with mode 0700, then checks without following a link that
// it is a real directory owned by the real user with no group or other permission bits.
[[nodiscard]] Result<void> ensure_private_dir(const std::string& dir);

// The private directory `name` inside an opened directory, opened: created with mode 0700 when
// missing (whatever the umask), else taken only when it is a real directory (no link followed)
// owned by the real user. One that others may enter (made by another program, say) is set to
// 0700 through the opened descriptor; one that others may write without the sticky bit is
// refused, since anything in it may have been put there by them. `shown` names it in a refusal:
// "refusing {shown}: it is a symbolic link" / "...: it is not a directory" / "refusing to write
// into {shown}: it belongs to uid N" / "...: other users may write there (mode 0777)".
[[nodiscard]] OsResult<UniqueFd> private_dir_at(int dirfd, const std::string& name, const std::string& shown);
// The same by path: the directory and its missing ancestors are created 0700, and the last
// component is opened without following a link ("refusing {shown}: it is a symbolic link").
[[nodiscard]] OsResult<UniqueFd> private_dir(const std::string& path, const std::string& shown);

// The private file `name` inside an opened directory, opened with `flags` (O_RDWR, O_APPEND...):
// created with O_EXCL and mode 0600 when missing, else opened without following a link and taken
// only when it is a regular file of the real user that nobody else may read or write: "refusing
// {shown}: it belongs to uid N" / "...: other users may read or write it (mode 0644)" / "...: it
// is not a regular file".
[[nodiscard]] OsResult<UniqueFd> private_file_at(int dirfd, const std::string& name, int flags,
                                                 const std::string& shown);

// A new file `name` in an opened directory, opened write-only: never an existing file or a link
// (EEXIST), and with exactly `mode` whatever the umask.
[[nodiscard]] OsResult<UniqueFd> create_new_file_at(int dirfd, const std::string& name, mode_t mode);

// Removes `name` from an opened directory: a link or file as itself, a directory with everything
// in it, never following a link. The errno of the first failure.
[[nodiscard]] expected<void, int> remove_tree_at(int dirfd, const std::string& name);

// Replaces `name` in the opened directory with `bytes` (file mode `mode`) so that a reader sees
// the old or the new content, never a mix: a temporary sibling with a unique name (created with
// O_EXCL, no link followed), fsync, close checked, renameat. The temporary is removed on failure.
[[nodiscard]] OsResult<void> replace_file_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode);
// The same by path: the parent directory is opened once and everything happens relative to it.
[[nodiscard]] OsResult<void> replace_file(const std::string& path, std::string_view bytes, mode_t mode);

// What read_regular_file found.
struct FileContent {
  std::string bytes;
  mode_t mode = 0;  // st_mode & 07777
  uid_t owner = 0;
  dev_t device = 0;  // with `inode`: which file was read, for a caller that must act on that one only
  ino_t inode = 0;
};

// A regular file opened for reading, as read_regular_file_at checks it (no content read): for a
// reader that passes it on piece by piece.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  struct stat stat{};
};
[[nodiscard]] OsResult<OpenedFile> open_regular_file_at(int dirfd, const std::string& name, std::size_t limit,
                                                        bool no_follow = true);

// A whole regular file, opened without blocking (a FIFO there cannot hang the reader) and, with
// `no_follow`, without following a link at the last component. Anything but a regular file is
// EINVAL "not a regular file" (a directory: EISDIR); more than `limit` bytes is EFBIG "the file is larger than N bytes".
[[nodiscard]] OsResult<FileContent> read_regular_file_at(int dirfd, const std::string& name, std::size_t limit,
                                                         bool no_follow = true);
[[nodiscard]] OsResult<FileContent> read_regular_file(const std::string& path, std::size_t limit,
                                                                    bool no_follow = true);

// Reads what is left of an opened descriptor, bounded as above.
[[nodiscard]] OsResult<std::string> read_descriptor(int fd, std::size_t limit, std::size_t size_hint = 0);

// A name no other writer picks: `stem` with a random suffix (".{stem}.{16 hex digits}.tmp").
std::string unique_temp_name(std::string_view stem);

// The path of this process's own program (/proc/self/exe).
[[nodiscard]] Result<std::string> own_executable();

}  // namespace qm::base
