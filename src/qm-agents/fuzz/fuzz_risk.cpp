// libFuzzer target: the command-line reader and the tool-call rating on arbitrary bytes. Beyond
// crashes and sanitizer findings it stops on a verdict that breaks the rules (a reason that is no
// reason text, a read-only command with a reason, a control character left in a shown text) and
// on an input read much slower than its length allows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-agents/command_line.hpp"
#include "qm-agents/hub/tool_call.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"

namespace {

using qm::agents::Tier;

constexpr std::string_view kToolNames[] = {
    "Bash", "Edit", "Read", "Grep", "mcp__kelvane-platform__vault_get", "mcp__kelvane-platform__list",
    "mcp__qm-desktop__click", "mcp__qm-desktop__screenshot", "WebFetch", "Task",
};

void check_shown(std::string_view text) {
  // Escaped texts hold no C0 control but tab and line feed, and no bidirectional override.
  for (std::size_t at = 0; at < text.size();) {
    auto d = qm::base::decode_next(text, at);
    if (d.ch < 0x20 && d.ch != '\t' && d.ch != '\n') std::abort();
    if (d.ch >= 0x202A && d.ch <= 0x202E) std::abort();
    at += d.len;
  }
}

void check_rating(const qm::agents::ToolCallRating& r) {
  auto tier = static_cast<int>(r.tier);
  if (tier < 1 || tier > 4) std::abort();
  if (r.tier == Tier::needs_device && !r.reason) std::abort();
  check_shown(r.summary);
  check_shown(r.evidence);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto start = std::chrono::steady_clock::now();

  auto risk = qm::agents::classify_command(text);
  if (risk.read_only && risk.reason) std::abort();

  // The whole input as a command, and as the input of every kind of tool.
  std::string command = qm::base::to_valid_utf8(text);
  qm::proto::Value bash(qm::proto::Object{{"command", qm::proto::Value(command)}});
  check_rating(qm::agents::classify_tool_call("Bash", bash, nullptr));
  qm::proto::Value path(qm::proto::Object{{"file_path", qm::proto::Value(command)}});
  qm::agents::ToolEffects effects = {{"list", "read"}};
  for (auto name : kToolNames) check_rating(qm::agents::classify_tool_call(name, path, &effects));
  if (auto value = qm::proto::json_value_from_str(text)) {
    for (auto name : kToolNames) check_rating(qm::agents::classify_tool_call(name, *value, nullptr));
  }

  // Linear reading: a generous constant plus a few microseconds a byte (with sanitizers).
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (took > 1.0 + 20e-6 * static_cast<double>(size)) std::abort();
  return 0;
}
