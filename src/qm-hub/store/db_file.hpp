#pragma once
#include <string>

#include "qm-base/result.hpp"

namespace qm::hub {

// Makes a database file private from its first byte: the parent directories are created with
// mode 0700 and must belong to this user, and a missing file is created empty with mode 0600
// before SQLite ever opens it. Errors name the directory or file.
qm::base::Result<void> prepare_db_file(const std::string& path);

}  // namespace qm::hub
