#pragma once
// Stand-ins for outside command-line programs: shell scripts a test writes, that record how they
// were called and do what the test says.

#include <string>

#include "test_support.hpp"

namespace qm::testing {

// Writes an executable /bin/sh script at `path`; `body` follows the line that appends the
// arguments (one line per call, separated by blanks) to `calls`.
inline void write_stand_in(const std::string& path, const std::string& calls, const std::string& body) {
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls + "'\n" + body, 0755);
}

}  // namespace qm::testing
