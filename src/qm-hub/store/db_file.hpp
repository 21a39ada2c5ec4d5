#pragma once
// Opening a database file only once it is known to be ours: SQLite is handed a path it cannot be
// led away from, and the file it opened is the one that was checked.

#include <sys/types.h>

#include <string>

#include "qm-base/result.hpp"
#include "qm-hub/store/sqlite.hpp"

namespace qm::hub {

// A database file that passed the checks: its path without any symbolic link in it, and which
// file it was.
struct CheckedDbFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

enum class DbFileUse { create, read_only };

// For `create`: the parent directories are made with mode 0700, the directory must be a real
// directory of this user that nobody else may write (others could swap the file under us), and
// the file, made empty with mode 0600 when missing, must not be a link, must be a regular file of
// this user, and is set to 0600. For `read_only`: nothing is made and the directory's mode is not
// asked, the file checks are the same. Errors name the directory or file ("{path}: {why}"); for
// `read_only` a file that cannot be opened is "cannot open {path}: {why}".
[[nodiscard]] qm::base::Result<CheckedDbFile> check_db_file(const std::string& path, DbFileUse use);

// Opens the checked file with SQLite (never through a link) and confirms that the file opened is
// the one checked. SQLite's own text on its failure.
[[nodiscard]] qm::base::Result<Db> open_checked_db(const CheckedDbFile& file, int flags);

}  // namespace qm::hub
