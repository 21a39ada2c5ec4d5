/*
 * Reads a process's stat and environ files under a chosen /proc root and parses them. Stat readers
 * go through read_stat_text, which opens the process directory anew on each call, and
 * for_each_field, which splits the text after the last ")" at runs of Unicode white space.
 * proc_ancestry climbs parent pids for at most kWalkBound steps, and is_same_or_descendant counts
 * a walk cut short by that bound as a match.
 */
#include "qm-agents/proc_facts.hpp"

#include <fcntl.h>

#include <array>
#include <limits>

#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/utf8.hpp"

namespace qm::agents {
namespace {

constexpr std::size_t kStatLimit = 64 * 1024;
// Most bytes of environ examined; a marker entry that starts beyond this point reads as Clean.
constexpr std::size_t kEnvironLimit = 1024 * 1024;
constexpr int kWalkBound = 64;

std::optional<std::string> read_stat_text(std::uint32_t pid, std::string_view proc) {
  auto dir = ProcessDir::open(pid, proc);
  if (!dir) return std::nullopt;
  return dir->stat_text();
}

// Each call reads and splits stat afresh, so fields fetched by separate calls can come from
// different readings. The bound is T's maximum, so a value too wide for T gives none rather than
// wrapping.
template <class T>
std::optional<T> stat_number(std::uint32_t pid, std::string_view proc, std::size_t index) {
  auto text = read_stat_text(pid, proc);
  if (!text) return std::nullopt;
  auto field = procfs::stat_field(*text, index);
  if (!field) return std::nullopt;
  auto value = procfs::parse_unsigned(*field, std::numeric_limits<T>::max());
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

// Calls fn(field) for each field after the last ")" until it returns false.
template <class Fn>
bool for_each_field(std::string_view text, Fn&& fn) {
  // The last ")" is used because the command name may hold one: for "12 (a) b) S 1" the fields are
  // S and 1.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < rest.size()) {
    base::Decoded d = base::decode_next(rest, at);
    // A byte sequence that does not decode is not blank, so it stays inside a field.
    bool blank = d.valid && base::is_white_space(d.ch);
    if (blank && start != std::string_view::npos) {
      // A false from fn stops the walk but still reports success; only a missing ")" makes this
      // return false.
      if (!fn(rest.substr(start, at - start))) return true;
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
    at += d.len;
  }
  // The final field has no blank after it, so it is handed over here; fn's answer is not needed
  // since nothing follows.
  if (start != std::string_view::npos) fn(rest.substr(start));
  return true;
}

}  // namespace

namespace procfs {

std::optional<std::vector<std::string>> stat_fields(std::string_view text) {
  if (!base::valid_utf8(text)) return std::nullopt;
  std::vector<std::string> fields;
  if (!for_each_field(text, [&](std::string_view f) {
        fields.emplace_back(f);
        return true;
      }))
    return std::nullopt;
  return fields;
}

// Indices are zero-based after the ")": in "1 (sh) S 7 9", index 0 is S and index 2 is 9. A
// missing ")" and a list that is too short both leave none.
std::optional<std::string_view> stat_field(std::string_view text, std::size_t index) {
  std::optional<std::string_view> found;
  std::size_t seen = 0;
  for_each_field(text, [&](std::string_view f) {
    if (seen++ == index) {
      found = f;
      return false;
    }
    return true;
  });
  return found;
}

bool environ_has_marker(std::string_view entries) {
  // Each marker includes its "=", so QM_PANE_ID_X=1 does not match, while QM_PANE_ID= with an
  // empty value does.
  static constexpr std::array<std::string_view, 3> kMarkers = {"QM_PANE_ID=", "QM_TAB_ID=", "QM_SESSION_ID="};
  while (!entries.empty()) {
    // An entry with no NUL after it, such as one cut at the read limit, is still checked, taken
    // whole as the rest.
    auto end = entries.find('\0');
    std::string_view entry = entries.substr(0, end);
    for (auto marker : kMarkers)
      if (entry.starts_with(marker)) return true;
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace procfs

std::optional<std::vector<std::string>> read_proc_stat(std::uint32_t pid, std::string_view proc) {
  auto text = read_stat_text(pid, proc);
  if (!text) return std::nullopt;
  return procfs::stat_fields(*text);
}

std::optional<std::uint32_t> proc_parent_pid(std::uint32_t pid, std::string_view proc) {
  return stat_number<std::uint32_t>(pid, proc, 1);
}

std::optional<std::uint32_t> proc_process_group(std::uint32_t pid, std::string_view proc) {
  return stat_number<std::uint32_t>(pid, proc, 2);
}

std::optional<std::uint32_t> proc_session_id(std::uint32_t pid, std::string_view proc) {
  return stat_number<std::uint32_t>(pid, proc, 3);
}

std::optional<std::uint64_t> proc_start_time(std::uint32_t pid, std::string_view proc) {
  return stat_number<std::uint64_t>(pid, proc, 19);
}

std::optional<ProcessDir> ProcessDir::open(std::uint32_t pid, std::string_view proc) {
  std::string path = base::join_path(proc, std::to_string(pid));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return ProcessDir(std::move(fd));
}

std::optional<std::string> ProcessDir::stat_text() const {
  // /proc files report size 0; the bound is on what is read.
  auto content = base::read_regular_file_at(fd_.get(), "stat", kStatLimit);
  if (!content || !base::valid_utf8(content->bytes)) return std::nullopt;
  return std::move(content->bytes);
}

EnvironMarker ProcessDir::environ_marker() const {
  base::UniqueFd fd(::openat(fd_.get(), "environ", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return EnvironMarker::Unreadable;
  // A longer environment is cut at the limit, not refused.
  auto entries = base::read_prefix(fd.get(), kEnvironLimit);
  if (!entries) return EnvironMarker::Unreadable;
  return procfs::environ_has_marker(*entries) ? EnvironMarker::Marked : EnvironMarker::Clean;
}

EnvironMarker proc_environ_marker(std::uint32_t pid, std::string_view proc) {
  auto dir = ProcessDir::open(pid, proc);
  return dir ? dir->environ_marker() : EnvironMarker::Unreadable;
}

Ancestry proc_ancestry(std::uint32_t pid, std::string_view proc) {
  Ancestry out;
  for (int i = 0; i < kWalkBound; ++i) {
    // The pid goes in before its parent is read, so chain is never empty, even for a pid that does
    // not exist.
    out.chain.push_back(pid);
    auto parent = proc_parent_pid(pid, proc);
    // Parent 0 is the top of the tree; process 1 itself is still compared.
    if (!parent || *parent == 0 || *parent == pid) return out;
    pid = *parent;
  }
  // Reached only when 64 pids were recorded and the last of them still had a readable parent.
  out.complete = false;
  return out;
}

bool is_same_or_descendant(std::uint32_t pid, const std::set<std::uint32_t>& pids, std::string_view proc) {
  Ancestry walk = proc_ancestry(pid, proc);
  for (auto p : walk.chain)
    if (pids.contains(p)) return true;
  // An incomplete walk counts as a match; a walk that ended at parent 0, at a failed read or at a
  // self-parent does not.
  return !walk.complete;
}

}  // namespace qm::agents
