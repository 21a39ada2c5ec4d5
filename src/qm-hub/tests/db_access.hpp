#pragma once
// A second connection to a database file, as another program would open it: the tests damage
// rows through it and look at what was stored.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qm-hub/store/sqlite.hpp"

namespace qm::hub::testing {

template <typename Fn>
auto with_db(const std::string& path, Fn&& fn) {
  auto db = Db::open_rw(path);
  if (!db) throw std::runtime_error("cannot open " + path + ": " + db.error());
  if (auto r = db->busy_timeout(5000); !r) throw std::runtime_error(r.error());
  return fn(static_cast<const Db&>(*db));
}

inline void raw_exec(const std::string& path, const std::string& sql) {
  auto r = with_db(path, [&](const Db& db) { return const_cast<Db&>(db).exec(sql.c_str()); });
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
}

// The first column of the first row, or -1.
inline int64_t raw_int(const std::string& path, const std::string& sql) {
  return with_db(path, [&](const Db& db) -> int64_t {
    Stmt st(db, sql);
    return st.step() == Stmt::Step::Row ? st.int64(0) : -1;
  });
}

inline std::string raw_text(const std::string& path, const std::string& sql) {
  return with_db(path, [&](const Db& db) {
    Stmt st(db, sql);
    return st.step() == Stmt::Step::Row ? st.text(0) : std::string("<no row>");
  });
}

}  // namespace qm::hub::testing
