#pragma once
// The golden tool list: the 32 entries of `tools/list` under `--tools all`, one compact JSON
// object a line, in list order (the desktop tools, then the four tab tools).

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace qm::desktop::testing {

inline std::vector<std::string> golden_tools() {
  std::ifstream in(std::string(QM_DESKTOP_GOLDEN_DIR) + "/tools_list_all.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The entries [from, to) as the "tools" array of a tools/list result.
inline std::string golden_tools_array(std::size_t from, std::size_t to) {
  auto entries = golden_tools();
  std::string out = "[";
  for (std::size_t i = from; i < to && i < entries.size(); ++i) out += (i > from ? "," : "") + entries[i];
  return out + "]";
}

}  // namespace qm::desktop::testing
