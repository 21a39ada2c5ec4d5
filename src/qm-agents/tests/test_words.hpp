#pragma once
// Argument lists written as one line: words split at single spaces, "''" for an empty word.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "qm-agents/risk_reason.hpp"
#include "qm-agents/words.hpp"

namespace qm::agents {

inline Words split_words(std::string_view line) {
  Words out;
  std::size_t start = 0;
  while (start <= line.size()) {
    auto end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    std::string_view w = line.substr(start, end - start);
    if (w == "''") {
      out.emplace_back();
    } else if (!w.empty()) {
      out.emplace_back(w);
    }
    start = end + 1;
  }
  return out;
}

// For readable failures: a reason prints as its text.
inline void PrintTo(RiskReason r, std::ostream* os) { *os << '"' << reason_text(r) << '"'; }

}  // namespace qm::agents
