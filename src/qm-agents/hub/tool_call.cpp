/*
 * Rates each tool call a Claude Code worker asks to make. classify_tool_call passes the name to
 * rate, which picks a rater: shell commands, file edits, reads and searches, Kelvane platform
 * tools, desktop tools, or a fallback that also catches the web tools. Each rater fills a
 * ToolCallRating with a summary, the evidence shown to the approver, an optional reason and a
 * tier. classify_tool_call then escapes control and invisible characters in the summary and
 * evidence, except for the too-long rating, which rate_command has already escaped.
 */
#include "qm-agents/hub/tool_call.hpp"

#include <fmt/format.h>

#include "qm-agents/command_line.hpp"
#include "qm-agents/hub/command_tests.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"
#include "qm-agents/unicode_text.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::agents {
namespace {

// Counted in characters (char_count), not bytes, so multi-byte text is not penalised.
constexpr std::size_t kLongestCommand = 600;
constexpr std::size_t kInputTextChars = 600;
constexpr std::string_view kKelvanePrefix = "mcp__kelvane-platform__";
constexpr std::string_view kDesktopPrefix = "mcp__qm-desktop__";

// The whole input as JSON, cut to kInputTextChars; this is the evidence for most ratings that
// carry no reason.
std::string input_text(const qm::proto::Value& input) {
  return qm::base::truncate_text(qm::proto::to_json(input), kInputTextChars);
}

// A missing key and a non-string value both give an empty string, so callers cannot tell them
// apart.
std::string string_field(const qm::proto::Value& input, std::string_view key) {
  const qm::proto::Value* v = input.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::string needs_device(std::string_view shown, std::string_view reason) {
  return fmt::format("{}\n\nneeds your device: it {}", shown, reason);
}

// The steps run in a fixed order: the length check, then the hard blocklist, then the needs-device
// reasons, then read-only against changes. A later step is reached only when every earlier one
// found nothing.
ToolCallRating rate_command(const qm::proto::Value& input) {
  const std::string command = string_field(input, "command");
  const std::size_t length = qm::base::char_count(command);
  // An overlong command is never done. Its text is escaped before it is cut, and the evidence
  // states the full length, e.g. "(the command is 812 characters long)" after the first 600
  // escaped characters.
  if (length > kLongestCommand) {
    std::string escaped = escape_control_chars(command);
    return ToolCallRating{
        qm::base::truncate_text("run: " + escaped, 300),
        fmt::format("{}\n\n(the command is {} characters long)", qm::base::truncate_text(escaped, kLongestCommand), length),
        std::string(kTooLongReason), Tier::never};
  }
  ToolCallRating r;
  r.summary = qm::base::truncate_text("run: " + command, 300);
  // The blocklist comes before classify_command, so a blocked command is rated never even when it
  // would also need the device.
  if (auto blocked = hard_blocklist_reason(command)) {
    r.tier = Tier::never;
    r.evidence = fmt::format("{}\n\nnever done: it {}", command, *blocked);
    r.reason = std::string(*blocked);
    return r;
  }
  const CommandRisk risk = classify_command(command);
  std::optional<std::string_view> reason;
  // The first matching reason wins. For example, a command that both reaches outside the workspace
  // and prints the environment reports kOutsideReason, because risk.outside is tested before
  // reads_secret_values.
  if (risk.reason) {
    reason = reason_text(*risk.reason);
  } else if (auto channel = adds_channel_or_skill(command)) {
    reason = channel;
  } else if (risk.outside) {
    reason = kOutsideReason;
  } else if (program_name_at_runtime(command)) {
    reason = kRuntimeNameReason;
  } else if (reads_secret_values(command)) {
    reason = reason_text(RiskReason::reads_secrets);
  } else if (risk.opaque || runs_opaque_script(command)) {
    reason = kOpaqueScriptReason;
  }
  if (reason) {
    r.tier = Tier::needs_device;
    r.evidence = needs_device(command, *reason);
    r.reason = std::string(*reason);
    return r;
  }
  // This is reached only when no reason applies; the evidence is the bare command, with no reason
  // attached.
  r.tier = risk.read_only ? Tier::reads : Tier::changes;
  r.evidence = command;
  return r;
}

// A git configuration file: a repository's own, or the user's.
bool is_git_configuration(std::string_view path) {
  return path == ".git/config" || path.ends_with("/.git/config") || path.ends_with("/.config/git/config") ||
         path.ends_with(".gitmodules");
}

// Whether the text an edit writes sets a git key that names a program (core.fsmonitor,
// core.hooksPath, core.sshCommand, a pager or an editor, an alias that runs the shell ...).
bool names_a_program(const qm::proto::Value& input) {
  // Collects the written text from content, new_string and new_source, on the input and on each
  // element of an edits array, and joins the pieces with newlines.
  std::string written;
  auto add = [&](const qm::proto::Value& v) {
    for (std::string_view key : {"content", "new_string", "new_source"}) {
      if (const auto* s = v.find(key); s != nullptr && s->is_string()) written += s->as_string() + "\n";
    }
  };
  add(input);
  if (const auto* edits = input.find("edits"); edits != nullptr && edits->is_array()) {
    for (const auto& e : edits->as_array()) add(e);
  }
  // Keys are matched as lowercase substrings anywhere in the written text, so any occurrence of a
  // word such as "path" or "cmd" counts.
  std::string lower = base::ascii_lower(written);
  for (std::string_view key : {"fsmonitor", "hookspath", "sshcommand", "pager", "editor", "askpass", "gitproxy",
                               "textconv", "helper", "program", "external", "browser", "uploadpack", "receivepack",
                               "insteadof", "templatedir", "[alias", "[include", "[filter", "driver", "cmd",
                               "command", "path"}) {
    if (contains(lower, key)) return true;
  }
  return false;
}

ToolCallRating rate_edit(const qm::proto::Value& input) {
  std::string path;
  // The first non-empty of file_path, notebook_path and path is used; if all three are empty, the
  // path stays empty.
  for (std::string_view key : {"file_path", "notebook_path", "path"}) {
    path = string_field(input, key);
    if (!path.empty()) break;
  }
  ToolCallRating r;
  r.summary = fmt::format("edit {}", path);
  std::optional<std::string_view> reason;
  // The startup-file reason covers two cases: any path that classify_write_path flags, and a git
  // configuration file whose new text names a program.
  if (classify_write_path(path) || (is_git_configuration(path) && names_a_program(input))) {
    reason = reason_text(RiskReason::changes_startup_file);
  } else if (is_secret_path(path) == RiskReason::changes_approvals) {
    // The approval machinery and the platform's tool-effects table: a plain edit would change
    // how later calls are asked.
    reason = reason_text(RiskReason::changes_approvals);
  } else {
    reason = adds_channel_or_skill(path);
  }
  if (reason) {
    r.tier = Tier::needs_device;
    r.evidence = needs_device(path, *reason);
    r.reason = std::string(*reason);
  } else {
    r.tier = Tier::changes;
    r.evidence = input_text(input);
  }
  return r;
}

ToolCallRating rate_read(std::string_view name, const qm::proto::Value& input) {
  std::string joined;
  // Every top-level string value is joined with newlines; values that are not strings are skipped,
  // so they are never tested for secrets.
  if (input.is_object()) {
    bool first = true;
    for (const auto& [key, value] : input.as_object()) {
      if (!value.is_string()) continue;
      if (!first) joined += '\n';
      joined += value.as_string();
      first = false;
    }
  }
  // A search prints what it finds: over a folder that holds secret folders, or for key material.
  bool searches_secrets = false;
  // Only Grep gets the extra folder and pattern tests, because a search prints what it matches.
  if (name == "Grep" && input.is_object()) {
    searches_secrets = holds_secret_folders(string_field(input, "path")) ||
                       names_key_material(string_field(input, "pattern"));
  }
  ToolCallRating r;
  if (reads_secrets(joined) || searches_secrets) {
    std::string shown = fmt::format("{}: {}", name, joined);
    // Newlines become spaces so the summary stays on one line before it is cut to 120 characters.
    for (char& c : shown) {
      if (c == '\n') c = ' ';
    }
    r.summary = qm::base::truncate_text(shown, 120);
    r.tier = Tier::needs_device;
    r.evidence = needs_device(input_text(input), reason_text(RiskReason::reads_secrets));
    r.reason = std::string(reason_text(RiskReason::reads_secrets));
    return r;
  }
  r.summary = std::string(name);
  r.tier = Tier::reads;
  r.evidence = input_text(input);
  return r;
}

// rest is the tool name without kKelvanePrefix. A UI-label reason sends the call to the device.
// Otherwise it changes something unless the effects table marks the tool "read" or "none".
ToolCallRating rate_kelvane(std::string_view rest, const qm::proto::Value& input, const ToolEffects* effects) {
  ToolCallRating r;
  r.summary = fmt::format("Kelvane: {}", rest);
  if (auto reason = classify_ui_label(rest)) {
    r.tier = Tier::needs_device;
    r.evidence = fmt::format("{}\n\nneeds your device: the Kelvane tool {}", input_text(input), reason_text(*reason));
    r.reason = std::string(reason_text(*reason));
    return r;
  }
  r.tier = Tier::changes;
  // With no effects table, every Kelvane tool that has no UI-label reason is rated as changing
  // something.
  if (effects != nullptr) {
    if (auto it = effects->find(rest); it != effects->end() && (it->second == "read" || it->second == "none")) {
      r.tier = Tier::reads;
    }
  }
  r.evidence = input_text(input);
  return r;
}

ToolCallRating rate_desktop(std::string_view rest, const qm::proto::Value& input) {
  ToolCallRating r;
  r.summary = fmt::format("desktop: {}", rest);
  r.evidence = input_text(input);
  r.tier = Tier::changes;
  // Only an exact match on one of these names makes a desktop tool read-only; every other desktop
  // tool changes something.
  for (std::string_view looks : {"ocr", "zoom", "wait", "a11y_tree", "a11y_find", "screenshot", "qm_read_tab",
                                 "windows_list", "qm_list_tabs", "cursor_position"}) {
    if (rest == looks) r.tier = Tier::reads;
  }
  return r;
}

// Tool names are matched exactly; any unknown tool falls through to the changes tier, with its
// input as evidence.
ToolCallRating rate(std::string_view name, const qm::proto::Value& input, const ToolEffects* effects) {
  if (name == "Bash") return rate_command(input);
  if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") return rate_edit(input);
  if (name == "Read" || name == "Glob" || name == "Grep" || name == "LS" || name == "TodoWrite" ||
      name == "BashOutput" || name == "NotebookRead" || name == "ExitPlanMode") {
    return rate_read(name, input);
  }
  if (name.starts_with(kKelvanePrefix)) return rate_kelvane(name.substr(kKelvanePrefix.size()), input, effects);
  if (name.starts_with(kDesktopPrefix)) return rate_desktop(name.substr(kDesktopPrefix.size()), input);
  ToolCallRating r;
  r.summary = std::string(name);
  r.evidence = input_text(input);
  if (name == "WebFetch" || name == "WebSearch") {
    // They send a URL or a query off this machine, which trusted mode promises still to ask.
    const auto off = reason_text(RiskReason::sends_off_machine);
    r.tier = Tier::needs_device;
    r.evidence = needs_device(r.evidence, off);
    r.reason = std::string(off);
    return r;
  }
  r.tier = Tier::changes;
  return r;
}

// Tab and newline stay as they are. Other control characters, and the listed invisible formatting
// and direction code points, are written escaped.
bool must_escape(char32_t c) noexcept {
  if (c == '\t' || c == '\n') return false;
  if (qm::base::is_control(c)) return true;
  if (c == 0xAD || c == 0x61C || c == 0xFEFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x2064) return true;
  return c >= 0x2066 && c <= 0x2069;
}

}  // namespace

ToolCallRating classify_tool_call(std::string_view name, const qm::proto::Value& input, const ToolEffects* effects) {
  ToolCallRating r = rate(name, input, effects);
  // The too-long rating is escaped already, before it was cut.
  if (r.reason != kTooLongReason) {
    r.summary = escape_control_chars(r.summary);
    r.evidence = escape_control_chars(r.evidence);
  }
  return r;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // Runs of printable ASCII are copied whole.
    std::size_t run = at;
    while (run < text.size()) {
      auto b = static_cast<unsigned char>(text[run]);
      // Bytes from 0x7F up, including DEL, leave the fast path, so multi-byte characters and DEL
      // are decoded one at a time.
      if (b >= 0x7F || (b < 0x20 && b != '\t' && b != '\n')) break;
      ++run;
    }
    if (run > at) {
      out.append(text.substr(at, run - at));
      at = run;
      continue;
    }
    auto d = qm::base::decode_next(text, at);
    if (!d.valid) {
      out += "\uFFFD";
    } else if (must_escape(d.ch)) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(d.ch));
    } else {
      out.append(text.substr(at, d.len));
    }
    at += d.len;
  }
  return out;
}

// A match is decided only by whether risk_reason_from_text recognises the text.
bool is_risk_reason(std::string_view text) noexcept { return risk_reason_from_text(text).has_value(); }

}  // namespace qm::agents
