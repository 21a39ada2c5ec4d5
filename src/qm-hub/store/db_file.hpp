#pragma once
#include <expected>
#include <string>

namespace qm::hub {

// Makes a database file private from its first byte: the parent directories are created with
// mode 0700 and must belong to this user, and a missing file is created empty with mode 0600
// before SQLite ever opens it. Errors name the directory or file.
std::expected<void, std::string> prepare_db_file(const std::string& path);

// The directory part of path ("" when it has none).
std::string parent_dir(const std::string& path);

}  // namespace qm::hub
