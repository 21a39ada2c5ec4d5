#include "qm-base/trusted_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/subprocess.hpp"

namespace qm::base {

namespace {

// As many as the kernel follows in one lookup.
constexpr int kMostLinks = 40;

// Splits a path into its names; empty names and "." go.
void push_names(std::string_view path, std::deque<std::string>& into, bool at_front) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = slash + 1;
  }
  if (at_front) into.insert(into.begin(), names.begin(), names.end());
  else into.insert(into.end(), names.begin(), names.end());
}

// Why `st`, found at `shown`, is something others than root could change; nothing when only root can.
std::optional<std::string> not_roots_alone(const struct stat& st, const std::string& shown) {
  if (st.st_uid != 0) return fmt::format("{} belongs to uid {}, not root", shown, st.st_uid);
  // A link's own mode means nothing; what it names is checked in turn.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
    return fmt::format("{} can be written by group or others", shown);
  return std::nullopt;
}

struct Level {
  std::string path;  // as resolved so far, "/" for the root
  UniqueFd fd;
};

ProgramCheck refuse(std::string_view path, std::string why) {
  ProgramCheck out;
  out.refused = fmt::format("refused {}: {} (a program run outside the workers' sandbox must be one only root can "
                            "change)",
                            path, why);
  return out;
}

}  // namespace

ProgramCheck check_trusted_program(std::string_view path) {
  if (path.empty() || path.front() != '/') return refuse(path, "it is not an absolute path");
  std::vector<Level> levels;
  // The first thing found that others than root could change; said only once the file is found
  // there, so that a folder of PATH that lacks the program is not reported.
  std::optional<std::string> first_why;
  auto note = [&](const struct stat& st, const std::string& shown) {
    if (!first_why) first_why = not_roots_alone(st, shown);
  };
  auto open_root = [&]() -> std::optional<std::string> {
    levels.clear();
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0) return os_error_text(errno);
    note(st, "/");
    levels.push_back({"/", std::move(root)});
    return std::nullopt;
  };
  if (auto why = open_root()) return refuse(path, *why);

  std::deque<std::string> todo;
  push_names(path, todo, false);
  int links = 0;
  bool last_is_file = false;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const std::string shown = join_path(levels.back().path, name);
    UniqueFd fd(::openat(levels.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return refuse(path, fmt::format("{}: {}", shown, os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(path, fmt::format("{}: {}", shown, os_error_text(errno)));
    note(st, shown);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMostLinks) return refuse(path, "too many levels of links");
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0) return refuse(path, fmt::format("{}: {}", shown, os_error_text(errno)));
      if (static_cast<std::size_t>(n) >= target.size()) return refuse(path, fmt::format("{}: the link is too long", shown));
      target.resize(static_cast<std::size_t>(n));
      // An absolute target starts again from the root; a relative one from the link's folder.
      if (!target.empty() && target.front() == '/') {
        if (auto why = open_root()) return refuse(path, *why);
      }
      push_names(target, todo, true);
      continue;
    }
    last_is_file = todo.empty();
    if (!last_is_file && !S_ISDIR(st.st_mode)) return {};
    if (last_is_file && (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)) return {};
    levels.push_back({shown, std::move(fd)});
  }
  // A path that ends at a folder (or at the root) names no program.
  if (!last_is_file || levels.size() < 2) return {};
  if (first_why) return refuse(path, *first_why);
  ProgramCheck out;
  out.path = levels.back().path;
  return out;
}

Result<std::optional<std::string>> locate_trusted_program(std::string_view name,
                                                          std::optional<std::string_view> path_value) {
  if (name.empty()) return std::optional<std::string>();
  if (name.find('/') != std::string_view::npos) {
    ProgramCheck checked = check_trusted_program(name);
    if (!checked.refused.empty()) return fail(std::move(checked.refused));
    if (checked.missing()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(checked.path));
  }
  if (!path_value) return std::optional<std::string>();
  std::string first_refusal;
  for (std::string_view dir : absolute_path_dirs(*path_value)) {
    ProgramCheck checked = check_trusted_program(join_path(dir, name));
    if (checked.trusted()) return std::optional<std::string>(std::move(checked.path));
    if (first_refusal.empty()) first_refusal = std::move(checked.refused);
  }
  if (!first_refusal.empty()) return fail(std::move(first_refusal));
  return std::optional<std::string>();
}

Result<std::optional<std::string>> locate_trusted_program(std::string_view name) {
  const char* path_var = std::getenv("PATH");
  return locate_trusted_program(name, path_var ? std::optional<std::string_view>(path_var) : std::nullopt);
}

}  // namespace qm::base
