// Prints the classifier's verdicts, for developers and reviewers:
//   qm_risk_tool path PATH...      written-path and secret-path verdicts of each path
//   qm_risk_tool label LABEL...    the reason of each user-interface label or tool name
//   qm_risk_tool args PROGRAM [ARG...]   the program rule and the read-only verdict of one call

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"

namespace {

using qm::agents::RiskReason;

std::string_view shown(std::optional<RiskReason> r) { return r ? qm::agents::reason_text(*r) : "none"; }

int usage() {
  fmt::print(stderr,
             "usage: qm_risk_tool path PATH...\n"
             "       qm_risk_tool label LABEL...\n"
             "       qm_risk_tool args PROGRAM [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string_view mode = argv[1];
  if (mode == "path") {
    for (int i = 2; i < argc; ++i) {
      std::string_view p = argv[i];
      fmt::print("{}\n  starts programs or holds credentials: {}\n  secret path: {}\n  dangerous write target: {}\n", p,
                 qm::agents::classify_write_path(p) ? "yes" : "no", shown(qm::agents::is_secret_path(p)),
                 qm::agents::is_device_write_target(p) ? "yes" : "no");
    }
    return 0;
  }
  if (mode == "label") {
    for (int i = 2; i < argc; ++i) {
      fmt::print("{}\n  reason: {}\n", argv[i], shown(qm::agents::classify_ui_label(argv[i])));
    }
    return 0;
  }
  if (mode == "args") {
    qm::agents::Words words(argv + 2, argv + argc);
    fmt::print("program rule: {}\nread-only: {}\n", shown(qm::agents::classify_tool_args(words, words)),
               qm::agents::classify_program_args(words) ? "yes" : "no");
    return 0;
  }
  return usage();
}
