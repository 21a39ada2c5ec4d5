/*
 * Builds the one-line text an owner sees for a tool call, and decides whether the call brings
 * outside content into the turn. summarize_tool_use picks a fixed phrase per exact tool name; for
 * other names it appends the input's JSON cut to 120 characters, then cuts the whole line to 240.
 * tool_use_taints flags the two web tools and MCP tools by their server and tool parts. For Bash
 * it joins continued lines, splits the command at shell separators, and checks each segment's
 * program and first argument against the word tables.
 */
#include "qm-hub/workers/tool_use_summary.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qm-base/utf8.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

// Both limits count characters, not bytes, through truncate_text; a cut line keeps 239 characters
// plus one ellipsis character.
constexpr std::size_t kSummaryChars = 240;
constexpr std::size_t kInputChars = 120;

// A member that is missing, not a text, or of an input that is no object reads as "".
std::string text_member(const qm::proto::Value& input, std::string_view key) {
  // find on a non-object input gives no member here, so the summary prints the tool's phrase with
  // an empty tail, as in "read ".
  const auto* v = input.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Exact, case-sensitive whole-word match, so "curly" is not "curl".
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 13> kFetchers = {"xh",   "gh",   "nc",    "w3m",   "curl",   "wget",  "http",
                                                        "lynx", "ncat", "https", "links", "aria2c", "telnet"};
constexpr std::array<std::string_view, 8> kGitReads = {"log",   "pull",  "show",  "diff",
                                                       "fetch", "clone", "blame", "submodule"};
constexpr std::array<std::string_view, 8> kPackageTools = {"pip",  "npm",   "pip3",   "pnpm",
                                                           "yarn", "cargo", "docker", "podman"};
constexpr std::array<std::string_view, 6> kPackageReads = {"view", "info", "pull", "show", "search", "download"};
constexpr std::array<std::string_view, 9> kPlatformFetches = {"url",  "fetch", "unfurl", "github", "scan_repo",
                                                              "http", "asana", "gmail",  "web"};

bool segment_taints(std::string_view segment) {
  auto words = qm::base::split_white_space(segment);
  if (words.empty()) return false;
  std::string_view program = words[0];
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string_view argument = words.size() > 1 ? std::string_view(words[1]) : std::string_view();
  if (one_of(program, kFetchers)) return true;
  // For git the first argument alone decides: "git pull" taints, but "git -C repo pull" does not,
  // because its argument is "-C".
  if (program == "git") return one_of(argument, kGitReads);
  // A package tool needs both parts: "npm view x" taints, "npm install x" does not.
  return one_of(program, kPackageTools) && one_of(argument, kPackageReads);
}

bool command_taints(std::string_view command) {
  // A backslash at a line's end continues the command on the next line.
  std::string joined;
  joined.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    // Only a backslash directly followed by a newline is dropped, together with that newline;
    // "cu\\\nrl host" becomes "curl host".
    if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '\n') {
      ++i;
      continue;
    }
    joined.push_back(command[i]);
  }
  std::size_t start = 0;
  // i runs up to joined.size() inclusive, so the text after the last separator is checked as a
  // segment too.
  for (std::size_t i = 0; i <= joined.size(); ++i) {
    // The separators are newline ; & | ( ) and backtick. "&&" leaves an empty segment between its
    // two characters, and segment_taints returns false for it.
    if (i < joined.size() && std::string_view("\n;&|()`").find(joined[i]) == std::string_view::npos) continue;
    if (segment_taints(std::string_view(joined).substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

std::string summarize_tool_use(std::string_view name, const qm::proto::Value& input) {
  std::string summary;
  if (name == "Bash") {
    summary = "ran: " + text_member(input, "command");
  } else if (name == "Read") {
    summary = "read " + text_member(input, "file_path");
  } else if (name == "Edit" || name == "Write" || name == "MultiEdit") {
    summary = fmt::format("{} {}", name, text_member(input, "file_path"));
  } else if (name == "WebFetch") {
    summary = "fetched " + text_member(input, "url");
  } else if (name == "WebSearch") {
    summary = "searched: " + text_member(input, "query");
  } else {
    // Here the input is cut before the name is added: a 200-character Glob pattern becomes 12 JSON
    // prefix characters, 107 p and an ellipsis.
    summary = fmt::format("{} {}", name, qm::base::truncate_text(qm::proto::to_json(input), kInputChars));
  }
  return qm::base::truncate_text(summary, kSummaryChars);
}

bool tool_use_taints(std::string_view name, const qm::proto::Value& input) {
  if (name == "WebFetch" || name == "WebSearch") return true;
  if (name.starts_with("mcp__")) {
    // Skips the 5 characters of "mcp__"; the server runs up to the next "__", or to the end when
    // there is none.
    std::string_view rest = name.substr(5);
    auto split = rest.find("__");
    std::string_view server = rest.substr(0, split);
    // With no "__" the tool part is empty, so a bare "mcp__kelvane-platform" matches no fetch word
    // and does not taint.
    std::string_view tool = split == std::string_view::npos ? std::string_view() : rest.substr(split + 2);
    if (server == "qm-desktop" || server == "qm-hub") return false;
    // Substring, case-sensitive: "scan_repo" and "github_issues" taint, "tasks_list" and "Web" do
    // not.
    if (server == "kelvane-platform")
      return std::any_of(kPlatformFetches.begin(), kPlatformFetches.end(),
                         [&](std::string_view part) { return tool.find(part) != std::string_view::npos; });
    // Any other server taints, including the empty server of "mcp__".
    return true;
  }
  // A command that is missing or not text reads as "", which has no segment and so never taints.
  if (name == "Bash") return command_taints(text_member(input, "command"));
  return false;
}

}  // namespace qm::hub
