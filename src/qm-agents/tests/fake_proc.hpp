#pragma once
// A prepared /proc tree: one directory per process with a stat file in the kernel's layout and,
// unless left out, an environ file.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace qm::agents::testing {

struct FakeProcess {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t group = 0;  // 0: the process's own pid
  std::uint32_t session = 0;  // 0: the process's own pid
  std::string state = "S";
  std::string name = "sh";
  std::optional<std::vector<std::string>> env = std::vector<std::string>{"HOME=/home/me"};  // none: no file
};

// The stat line of a process: 20 fields after the name, start time last.
inline std::string stat_line(std::uint32_t pid, const std::string& name, const std::string& state,
                             std::uint32_t parent, std::uint32_t group, std::uint32_t session,
                             std::uint64_t start = 4242) {
  return std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(parent) + " " +
         std::to_string(group) + " " + std::to_string(session) +
         " 34816 1234 4194560 100 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(start) + "\n";
}

class FakeProc {
 public:
  const std::string& root() const { return dir_.path(); }

  void add(const FakeProcess& p) {
    std::string dir = dir_ / std::to_string(p.pid);
    ::mkdir(dir.c_str(), 0755);
    qm::testing::write_file(dir + "/stat", stat_line(p.pid, p.name, p.state, p.parent, p.group ? p.group : p.pid,
                                                     p.session ? p.session : p.pid));
    if (p.env) {
      std::string bytes;
      for (const auto& e : *p.env) bytes += e + std::string(1, '\0');
      qm::testing::write_file(dir + "/environ", bytes);
    }
  }

  void write(std::uint32_t pid, const std::string& file, const std::string& bytes) {
    std::string dir = dir_ / std::to_string(pid);
    ::mkdir(dir.c_str(), 0755);
    qm::testing::write_file(dir + "/" + file, bytes);
  }

 private:
  qm::testing::TempDir dir_;
};

}  // namespace qm::agents::testing
