// libFuzzer target: the command-line reader and the tool-call rating on arbitrary bytes. Beyond
// crashes and sanitizer findings it stops on a verdict that breaks the rules (a reason that is no
// reason text, a read-only command with a reason, a control character left in a shown text), on a
// line whose tier changes when one of its words is quoted differently, and on an input read much
// slower than its length allows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A byte that a word may hold and that means the same quoted or not.
bool plain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == ':' || c == ',' || c == '+' || c == '@' || c == '%' || c == '-';
}

// The first word of plain bytes that stands at the top level of the line: everything before it is
// plain bytes, blanks and separators, so no quote, expansion or redirection reaches it. A word that
// begins with '-' is left out: the hub's raw-text tests read a quoted option as an operand.
std::optional<std::pair<std::size_t, std::size_t>> requotable_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == ';' || c == '|' || c == '&') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < line.size() && plain_byte(line[i])) ++i;
    bool ends = i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == ';' || line[i] == '|' ||
                line[i] == '&';
    if (!ends || i == start) return std::nullopt;
    if (line[start] != '-') return std::make_pair(start, i - start);
  }
  return std::nullopt;
}

// The same word quoted in one of the ways the shell reads as the word itself.
std::string requoted(std::string_view w, unsigned how) {
  switch (how % 5) {
    case 0:
      return "'" + std::string(w) + "'";
    case 1:
      return "\"" + std::string(w) + "\"";
    case 2: {
      std::string out;
      for (char c : w) {
        out += '\\';
        out += c;
      }
      return out;
    }
    case 3:
      return std::string(w.substr(0, 1)) + "''" + std::string(w.substr(1));
    default:
      return std::string(w.substr(0, w.size() / 2)) + "\"" + std::string(w.substr(w.size() / 2)) + "\"";
  }
}

Tier tier_of(std::string_view command) {
  qm::proto::Value bash(qm::proto::Object{{"command", qm::proto::Value(command)}});
  return qm::agents::classify_tool_call("Bash", bash, nullptr).tier;
}

void check_requoting(std::string_view text) {
  if (!qm::base::valid_utf8(text) || text.find('\0') != std::string_view::npos) return;
  auto word = requotable_word(text);
  if (!word) return;
  std::string_view w = text.substr(word->first, word->second);
  for (unsigned how = 0; how < 5; ++how) {
    std::string other = std::string(text.substr(0, word->first)) + requoted(w, how) +
                        std::string(text.substr(word->first + word->second));
    // Past 600 characters a line is refused for its length alone.
    if (qm::base::char_count(other) > 600) continue;
    if (tier_of(text) != tier_of(other)) std::abort();
  }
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
  check_requoting(text);

  // Linear reading: a generous constant plus a few microseconds a byte (with sanitizers).
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (took > 1.0 + 20e-6 * static_cast<double>(size)) std::abort();
  return 0;
}
