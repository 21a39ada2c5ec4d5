#pragma once
// Facts about a process read from /proc: the fields of its stat file and the markers in its
// environment. Every reader takes the /proc root, so that the checks built on them can be run
// against a prepared tree.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"

namespace qm::agents {

inline constexpr std::string_view kProcRoot = "/proc";

// The fields of /proc/<pid>/stat after the last ")" (the command name may hold ")" and blanks),
// split at runs of Unicode white space: 0 the state, 1 the parent, 2 the process group, 3 the
// session, 19 the start time. None when the file cannot be read as UTF-8 text or has no ")".
std::optional<std::vector<std::string>> read_proc_stat(std::uint32_t pid, std::string_view proc = kProcRoot);

// Single fields, each none when the file is unreadable, too short or the field is not an unsigned
// decimal number (a leading "+" is allowed) of the field's width.
std::optional<std::uint32_t> proc_parent_pid(std::uint32_t pid, std::string_view proc = kProcRoot);
std::optional<std::uint32_t> proc_process_group(std::uint32_t pid, std::string_view proc = kProcRoot);
std::optional<std::uint32_t> proc_session_id(std::uint32_t pid, std::string_view proc = kProcRoot);
// In clock ticks after boot; two readings that differ mean the pid names another process now.
std::optional<std::uint64_t> proc_start_time(std::uint32_t pid, std::string_view proc = kProcRoot);

// Whether the environment carries one of the markers of Quellmark's terminals and the hub's
// workers: an entry beginning "QM_PANE_ID=", "QM_TAB_ID=" or "QM_SESSION_ID=".
enum class EnvironMarker { Clean, Marked, Unreadable };

// Looks at the first 1 MiB of /proc/<pid>/environ only.
EnvironMarker proc_environ_marker(std::uint32_t pid, std::string_view proc = kProcRoot);

// One process's /proc directory, opened once: every read through it is of that same process, even
// when the process ends and its number is handed to another one meanwhile (reads then fail).
class ProcessDir {
 public:
  static std::optional<ProcessDir> open(std::uint32_t pid, std::string_view proc = kProcRoot);

  // The stat file as UTF-8 text, or none.
  std::optional<std::string> stat_text() const;
  EnvironMarker environ_marker() const;

 private:
  explicit ProcessDir(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Whether pid or one of its ancestors is in `pids`. Process 1 is compared like any other; the walk
// ends without a match at the top of the tree (parent 0), at a parent that cannot be read or at a
// process that is its own parent. A chain still going after 64 processes is taken as a match: a
// descendant cannot be ruled out, and nesting deeper must not be a way around the check.
bool is_same_or_descendant(std::uint32_t pid, const std::set<std::uint32_t>& pids,
                           std::string_view proc = kProcRoot);

// The processes the walk above passes, the start first (at most 64); `complete` is false when it
// stopped at the bound.
struct Ancestry {
  std::vector<std::uint32_t> chain;
  bool complete = true;
};
Ancestry proc_ancestry(std::uint32_t pid, std::string_view proc = kProcRoot);

// Parsing helpers, exposed for the readers above and their tests.
namespace procfs {

// The text after the last ")" split as read_proc_stat does; none for invalid UTF-8 or no ")".
std::optional<std::vector<std::string>> stat_fields(std::string_view text);
// Field `index` after the last ")" without building the list; none when there are not enough.
std::optional<std::string_view> stat_field(std::string_view text, std::size_t index);
using qm::base::parse_unsigned;
// Whether NUL-separated environment entries hold a marker.
bool environ_has_marker(std::string_view entries);

}  // namespace procfs

}  // namespace qm::agents
