#include "qm-hub/store/db_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"

namespace qm::hub {

namespace {

using qm::base::fail;
using qm::base::os_error_text;

std::string at(const std::string& where, const std::string& why) { return fmt::format("{}: {}", where, why); }

std::string cannot_open(const std::string& path, const std::string& why) {
  return fmt::format("cannot open {}: {}", path, why);
}

// The directory's name with every link resolved, as long as it still names the directory that
// was opened: SQLite refuses a path with a link anywhere in it, and a data directory reached
// through a linked home must still open.
[[nodiscard]] qm::base::Result<std::string> link_free_name(int dirfd, const std::string& shown) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(shown.c_str(), nullptr), &std::free);
  if (!real) return fail(at(shown, os_error_text(errno)));
  struct stat opened{}, named{};
  if (::fstat(dirfd, &opened) != 0 || ::stat(real.get(), &named) != 0) return fail(at(shown, os_error_text(errno)));
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return fail(at(shown, "the directory was replaced while it was opened"));
  return std::string(real.get());
}

}  // namespace

[[nodiscard]] qm::base::Result<CheckedDbFile> check_db_file(const std::string& path, DbFileUse use) {
  const bool create = use == DbFileUse::create;
  std::string name = qm::base::file_name_of(path);
  if (name.empty()) return fail(at(path, "not a file name"));
  std::string parent = qm::base::parent_of(path);
  if (create) {
    if (auto r = qm::base::create_dirs(parent, 0700); !r) return fail(at(parent, os_error_text(r.error().code)));
  }
  // Every check and the file's creation go through this one descriptor of the directory.
  auto dir = qm::base::open_dir(parent);
  if (!dir) {
    std::string why = dir.error().code == ELOOP ? dir.error().text : os_error_text(dir.error().code);
    return fail(create ? at(parent, why) : cannot_open(path, why));
  }
  if (create) {
    // Whoever else may write into the directory can put a link or a file of theirs in the
    // database's place between our check and SQLite's own open.
    if (auto ours = qm::base::check_dir_ours(dir->get(), parent, 022); !ours) return fail(ours.error().text);
  }
  auto dir_name = link_free_name(dir->get(), parent);
  if (!dir_name) return qm::base::unexpected(dir_name.error());

  auto file_error = [&](const std::string& why) { return fail(create ? at(path, why) : cannot_open(path, why)); };
  // O_NONBLOCK: a FIFO in the file's place must not hang the open.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_RDWR | O_CREAT : O_RDONLY);
  qm::base::UniqueFd fd(::openat(dir->get(), name.c_str(), flags, 0600));
  if (!fd) return file_error(errno == ELOOP ? "refusing a symbolic link" : os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return file_error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return file_error("not a regular file");
  if (st.st_uid != ::getuid()) return file_error(fmt::format("the file belongs to uid {}", st.st_uid));
  // An older file may have been left open to others.
  if (create && (st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return fail(at(path, os_error_text(errno)));
  // Closed before SQLite takes any lock: closing a second descriptor of the file would drop the
  // process's POSIX locks on it, SQLite's included.
  return CheckedDbFile{qm::base::join_path(*dir_name, name), st.st_dev, st.st_ino};
}

[[nodiscard]] qm::base::Result<Db> open_checked_db(const CheckedDbFile& file, int flags) {
  auto db = Db::open(file.path, flags | SQLITE_OPEN_NOFOLLOW);
  if (!db) return db;
  // SQLite opened the file by its name; it must still be the file that was checked.
  struct stat st{};
  if (::lstat(file.path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != file.dev || st.st_ino != file.ino)
    return fail("the file was replaced while it was opened");
  return db;
}

}  // namespace qm::hub
