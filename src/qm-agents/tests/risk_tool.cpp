// Prints the classifier's verdicts, for developers and reviewers:
//   qm_risk_tool path PATH...      written-path and secret-path verdicts of each path
//   qm_risk_tool label LABEL...    the reason of each user-interface label or tool name
//   qm_risk_tool args PROGRAM [ARG...]   the program rule and the read-only verdict of one call
//   qm_risk_tool command TEXT...   the verdict on each shell command line, with the hub's tests
//   qm_risk_tool tool NAME [INPUT-JSON [EFFECTS-JSON]]   the rating of one tool call; EFFECTS-JSON
//                                  is an object of tool names to effect words

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "qm-agents/command_line.hpp"
#include "qm-agents/hub/command_tests.hpp"
#include "qm-agents/hub/tool_call.hpp"
#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"
#include "qm-proto/json_reader.hpp"

namespace {

using qm::agents::RiskReason;

std::string_view shown(std::optional<RiskReason> r) { return r ? qm::agents::reason_text(*r) : "none"; }
std::string_view shown(std::optional<std::string_view> r) { return r ? *r : "none"; }
std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

int rate_tool_call(int argc, char** argv) {
  qm::proto::Value input = qm::proto::Object{};
  if (argc > 3) {
    auto v = qm::proto::json_value_from_str(argv[3]);
    if (!v) {
      fmt::print(stderr, "input: {}\n", v.error());
      return 2;
    }
    input = std::move(*v);
  }
  std::optional<qm::agents::ToolEffects> effects;
  if (argc > 4) {
    auto v = qm::proto::json_value_from_str(argv[4]);
    if (!v || !v->is_object()) {
      fmt::print(stderr, "effects: an object of tool names to effect words\n");
      return 2;
    }
    effects.emplace();
    for (const auto& [name, word] : v->as_object()) {
      if (word.is_string()) effects->emplace(name, word.as_string());
    }
  }
  auto r = qm::agents::classify_tool_call(argv[2], input, effects ? &*effects : nullptr);
  fmt::print("tier: {}\nsummary: {}\nreason: {}\nevidence:\n{}\n", static_cast<int>(r.tier), r.summary,
             r.reason.value_or("none"), r.evidence);
  return 0;
}

int usage() {
  fmt::print(stderr,
             "usage: qm_risk_tool path PATH...\n"
             "       qm_risk_tool label LABEL...\n"
             "       qm_risk_tool args PROGRAM [ARG...]\n"
             "       qm_risk_tool command TEXT...\n"
             "       qm_risk_tool tool NAME [INPUT-JSON [EFFECTS-JSON]]\n");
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
  if (mode == "command") {
    for (int i = 2; i < argc; ++i) {
      std::string_view c = argv[i];
      auto risk = qm::agents::classify_command(c);
      fmt::print("{}\n  reason: {}\n  read-only: {}\n", c, shown(risk.reason), yes_no(risk.read_only));
      fmt::print("  hard blocklist: {}\n  adds a channel or skill: {}\n", shown(qm::agents::hard_blocklist_reason(c)),
                 shown(qm::agents::adds_channel_or_skill(c)));
      fmt::print("  program name at run time: {}\n  reads secret values: {}\n  runs an opaque script: {}\n",
                 yes_no(qm::agents::program_name_at_runtime(c)), yes_no(qm::agents::reads_secret_values(c)),
                 yes_no(qm::agents::runs_opaque_script(c)));
    }
    return 0;
  }
  if (mode == "tool") return rate_tool_call(argc, argv);
  return usage();
}
