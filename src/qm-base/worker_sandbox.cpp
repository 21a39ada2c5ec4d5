#include "qm-base/worker_sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/trusted_program.hpp"

namespace qm::base {

namespace {

// The namespaces. A new session keeps the sandbox off the starting program's terminal, and even
// as root it keeps no capability that would let it undo a mount. Not --die-with-parent: bwrap
// would then die with the thread that started it (a connection's, say), not with the hub.
const std::vector<std::string> kNamespaceArgs = {"--unshare-user", "--unshare-pid", "--new-session", "--cap-drop",
                                                 "ALL"};

// The file system a worker starts from: everything read-only with its devices, a /proc that shows
// only the sandbox's own processes, and a /tmp of its own.
const std::vector<std::string> kBaseMounts = {"--ro-bind", "/",    "/",      "--dev-bind", "/dev", "/dev",
                                              "--proc",    "/proc", "--tmpfs", "/tmp"};

constexpr std::size_t kWhyShown = 300;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A sandbox holds a few processes; a tree larger than this is not walked further.
constexpr std::size_t kMostProcessesWalked = 4096;
constexpr std::size_t kChildrenFileLimit = 64 * 1024;

// The children of every thread of `pid` (a process forks from any of its threads).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    auto file = read_regular_file(fmt::format("{}/{}/children", tasks, entry->d_name), kChildrenFileLimit, false);
    if (!file) continue;
    const std::string_view text = file->bytes;
    for (std::size_t at = 0; at < text.size();) {
      pid_t child = 0;
      auto [next, ec] = std::from_chars(text.data() + at, text.data() + text.size(), child);
      if (ec == std::errc() && child > 0) out.push_back(child);
      at = static_cast<std::size_t>(next - text.data()) + 1;
    }
  }
  ::closedir(dir);
  return out;
}

// A descriptor holding `pid`, once it is known to be a child of `parent`: the number cannot then
// have been given to another process when it is signalled. None when it is not (or no more).
UniqueFd hold_child(pid_t pid, pid_t parent) {
  UniqueFd handle = open_process_fd(pid);
  if (!handle) return handle;
  auto stat = read_process_stat(pid);
  if (!stat || stat->parent != parent) return UniqueFd();
  return handle;
}

}  // namespace

std::size_t signal_sandboxed_command(pid_t bwrap, int sig) {
  // Below bwrap: its init in the new namespace; below that, the command and what it started.
  std::deque<std::pair<pid_t, pid_t>> queue;  // (process, its parent)
  for (pid_t init : children_of(bwrap)) {
    if (hold_child(init, bwrap))
      for (pid_t command : children_of(init)) queue.emplace_back(command, init);
  }
  std::size_t walked = 0;
  std::size_t signalled = 0;
  while (!queue.empty() && walked < kMostProcessesWalked) {
    const auto [pid, parent] = queue.front();
    queue.pop_front();
    ++walked;
    UniqueFd handle = hold_child(pid, parent);
    if (!handle) continue;
    if (signal_process_fd(handle.get(), sig)) ++signalled;
    for (pid_t child : children_of(pid)) queue.emplace_back(child, pid);
  }
  return signalled;
}

bool end_sandbox(pid_t bwrap) {
  bool ended = false;
  for (pid_t init : children_of(bwrap)) {
    UniqueFd handle = hold_child(init, bwrap);
    if (handle && signal_process_fd(handle.get(), SIGKILL)) ended = true;
  }
  return ended;
}

WorkerIsolation probe_worker_isolation(std::string_view bwrap_path, std::chrono::milliseconds limit) {
  WorkerIsolation result;
  // Only the system's own copy: one the owner's user could write (a ~/.local/bin first on PATH,
  // say) would be a worker's way out of every sandbox after it.
  ProgramCheck checked = check_trusted_program(bwrap_path);
  if (!checked.refused.empty()) {
    result.why = std::move(checked.refused);
    return result;
  }
  if (checked.missing()) {
    result.why = fmt::format("bwrap (bubblewrap) is not installed: there is no {}", bwrap_path);
    return result;
  }
  std::optional<std::string> bwrap = std::move(checked.path);
  if (!open_process_fd(::getpid())) {
    result.why = "this kernel cannot watch a process by descriptor (pidfd)";
    return result;
  }
  RunSpec job;
  job.spawn.argv = {*bwrap};
  job.spawn.argv.insert(job.spawn.argv.end(), kNamespaceArgs.begin(), kNamespaceArgs.end());
  job.spawn.argv.insert(job.spawn.argv.end(), {"--ro-bind", "/", "/", "--proc", "/proc"});
  job.spawn.argv.emplace_back("--");
  // Whatever runs inside only has to end well: bwrap itself, which is there.
  job.spawn.argv.insert(job.spawn.argv.end(), {*bwrap, "--version"});
  job.spawn.out = StdStream::null;
  job.output_limit = 4096;
  job.deadline = Deadline::after(limit);
  auto ran = run(job);
  if (!ran) {
    result.why = ran.error();
  } else if (ran->timed_out) {
    result.why = fmt::format("{} did not finish within {} s", *bwrap, limit.count() / 1000);
  } else if (!ran->status.success()) {
    std::string said = first_line_said(ran->err, kWhyShown);
    result.why = said.empty() ? fmt::format("{} failed ({})", *bwrap, ran->status.text()) : std::move(said);
  } else {
    result.bwrap = std::move(*bwrap);
  }
  return result;
}

std::string isolation_text(const WorkerIsolation& isolation) {
  if (isolation.isolated()) return "isolated: own user, mount and PID namespaces";
  return fmt::format("workers are not isolated: {}", isolation.why);
}

namespace {

// What a path becomes inside, weakest first: when two places name one path the stronger holds.
enum class Mount { shown, writable, pinned, read_only, hidden };

struct MountOp {
  std::string path;
  Mount kind;
};

// Without a trailing '/', and with the links and dots resolved when it exists (a mount lands on
// where a link leads, and a link's own name is not what is protected).
std::string settled(const std::string& path) {
  if (path.empty() || path.front() != '/') return {};
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// `path` is `root` or below it.
bool within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

std::size_t depth_of(std::string_view path) {
  return path == "/" ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Layout {
 public:
  void add(const std::string& raw, Mount kind) {
    std::string path = settled(raw);
    if (path.empty() || path == "/" || !exists(path)) return;
    ops_.push_back({std::move(path), kind});
  }

  // Whether `path` is writable inside through a place bound writable (the deepest place above it,
  // or at it, decides). Below no place at all it is read-only, or in the sandbox's own /tmp, where
  // nothing outside is reached.
  bool writable_at(std::string_view path) const {
    const MountOp* deepest = nullptr;
    for (const auto& op : ops_)
      if (op.kind != Mount::pinned && within(path, op.path) &&
          (!deepest || op.path.size() > deepest->path.size() ||
           (op.path.size() == deepest->path.size() && op.kind > deepest->kind)))
        deepest = &op;
    return deepest && deepest->kind == Mount::writable;
  }

  // Each parent of a protected path that could be renamed (its own parent is writable inside) is
  // bound onto itself: a mount point cannot be moved, nor anything replace it.
  void pin_parents() {
    std::vector<MountOp> pins;
    for (const auto& op : ops_) {
      if (op.kind != Mount::read_only && op.kind != Mount::hidden) continue;
      for (std::size_t at = op.path.find('/', 1); at != std::string::npos; at = op.path.find('/', at + 1)) {
        std::string parent = op.path.substr(0, at);
        if (writable_at(parent_of(parent))) pins.push_back({std::move(parent), Mount::pinned});
      }
    }
    for (auto& p : pins) ops_.push_back(std::move(p));
  }

  // One op per path (the strongest), nothing below a hidden place, parents before what they hold.
  std::vector<MountOp> settle() const {
    std::vector<MountOp> out;
    for (const auto& op : ops_) {
      auto same = std::find_if(out.begin(), out.end(), [&](const MountOp& o) { return o.path == op.path; });
      if (same == out.end()) out.push_back(op);
      else if (op.kind > same->kind) *same = op;
    }
    std::erase_if(out, [&](const MountOp& op) {
      return std::any_of(out.begin(), out.end(), [&](const MountOp& h) {
        return h.kind == Mount::hidden && h.path != op.path && within(op.path, h.path);
      });
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const MountOp& a, const MountOp& b) { return depth_of(a.path) < depth_of(b.path); });
    return out;
  }

 private:
  std::vector<MountOp> ops_;
};

}  // namespace

std::string workers_text(const WorkerIsolation& isolation, bool run_unisolated) {
  if (run_unisolated) return "workers are not isolated: hub.claude.run_unisolated is set";
  if (isolation.isolated()) return isolation_text(isolation);
  return fmt::format("workers are not started: workers cannot be isolated here: {} "
                     "(hub.claude.run_unisolated = true runs them without isolation)",
                     isolation.why);
}

void SandboxPlaces::add(Place place, std::string path) {
  // Only the launcher's own absolute places are given; the others the sandbox finds itself.
  if (row_of(place).anchor != Anchor::given) std::abort();
  given.emplace_back(place, std::move(path));
}

std::vector<std::string> install_tree_of(const std::string& program) {
  std::vector<std::string> dirs;
  std::string at = program;
  // As many links as the kernel follows.
  for (int hops = 0; hops < 40 && !at.empty() && at.front() == '/'; ++hops) {
    std::string dir = settled(parent_of(at));
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    char target[4096];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    const std::string_view to(target, static_cast<std::size_t>(n));
    at = to.front() == '/' ? std::string(to) : join_path(parent_of(at), to);
  }
  return dirs;
}

namespace {

// How far below a writable place repositories are looked for, and how many folders at most.
constexpr int kRepositoryDepth = 3;
constexpr std::size_t kMostFoldersScanned = 20000;

// A folder entry that is a folder itself (not a link to one).
bool is_folder_entry(const std::string& parent, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::lstat(join_path(parent, entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_git_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(join_path(path, "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The submodules' git folders below a repository's (`modules/<name>`, names may hold slashes).
void find_submodules(const std::string& modules, int depth, std::vector<std::string>& git_dirs) {
  if (depth > kRepositoryDepth) return;
  DIR* dir = ::opendir(modules.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_folder_entry(modules, *entry)) continue;
    const std::string path = join_path(modules, name);
    if (is_git_dir(path)) {
      git_dirs.push_back(path);
      find_submodules(join_path(path, "modules"), depth + 1, git_dirs);
    } else {
      find_submodules(path, depth + 1, git_dirs);
    }
  }
  ::closedir(dir);
}

// The repositories in a writable place when the worker starts, to a bounded depth: their work
// trees join the projects, their git folders (and their submodules') the git folders.
void find_repositories(const std::string& root, int depth, std::size_t& scanned, std::vector<std::string>& projects,
                       std::vector<std::string>& git_dirs) {
  if (depth > kRepositoryDepth || scanned >= kMostFoldersScanned) return;
  ++scanned;
  const std::string git = join_path(root, ".git");
  struct stat st {};
  if (::lstat(git.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (depth > 0) projects.push_back(root);
    git_dirs.push_back(git);
    find_submodules(join_path(git, "modules"), 1, git_dirs);
  }
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == ".git" || !is_folder_entry(root, *entry)) continue;
    below.push_back(join_path(root, name));
  }
  ::closedir(dir);
  for (const auto& b : below) find_repositories(b, depth + 1, scanned, projects, git_dirs);
}

// The nearest folder above `path` (or it) that exists, as the layout names it.
std::string nearest_existing(std::string path) {
  while (!path.empty() && path != "/" && !exists(path)) path = parent_of(path);
  return settled(path.empty() ? std::string("/") : path);
}

Mount mount_of(Role role) {
  switch (role) {
    case Role::shown:
      return Mount::shown;
    case Role::writable:
      return Mount::writable;
    case Role::read_only:
      return Mount::read_only;
    case Role::hidden:
    case Role::replaced:  // (the session's places are laid out on their own)
      return Mount::hidden;
  }
  return Mount::hidden;
}

// The absolute paths of one row, from where its anchor leads.
std::vector<std::string> paths_of(const PlaceRow& row, const SandboxPlaces& places, const std::string& home,
                                  const std::vector<std::string>& projects, const std::vector<std::string>& git_dirs) {
  std::vector<std::string> out;
  auto below = [&](const std::vector<std::string>& bases) {
    for (const auto& base : bases)
      if (!base.empty()) for_each_path(row, [&](std::string_view p) { out.push_back(join_path(base, p)); });
  };
  switch (row.anchor) {
    case Anchor::given:
      for (const auto& [place, path] : places.given)
        if (place == row.place) out.push_back(path);
      break;
    case Anchor::home:
      if (!home.empty()) below({home});
      break;
    case Anchor::config:
      below(places.config_dirs);
      break;
    case Anchor::data:
      below(places.data_dirs);
      break;
    case Anchor::project:
      below(projects);
      break;
    case Anchor::git_dir:
      below(git_dirs);
      break;
  }
  return out;
}

// Makes an absent place empty, as its row says.
OsResult<void> make_empty(const std::string& path, Absent absent) {
  if (absent == Absent::made_dir) return create_dirs(path, 0700);
  if (auto made = create_dirs(parent_of(path), 0700); !made) return made;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_fail(errno);
  return {};
}

}  // namespace

Result<std::vector<std::string>> sandboxed_command(const std::string& bwrap, const SandboxPlaces& places,
                                                   const std::vector<std::string>& command) {
  Layout layout;
  const std::string home = places.home.empty() ? std::string() : settled(places.home);
  const bool has_home = !home.empty() && home != "/" && is_dir(home);
  std::vector<std::string> working;
  for (const auto& [place, path] : places.given)
    if (std::string w = settled(path); place == Place::working_dir && !w.empty()) working.push_back(std::move(w));
  if (has_home) {
    // The home's top level is read-only (a mount point of its own); its entries are writable
    // where the working directory takes them in. A link is left as it is: binding it would make
    // wherever it leads writable.
    layout.add(home, Mount::read_only);
    const bool whole = std::any_of(working.begin(), working.end(), [&](const std::string& w) { return within(home, w); });
    if (whole) {
      if (DIR* dir = ::opendir(home.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
          const std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          const std::string path = join_path(home, name);
          struct stat st {};
          if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            layout.add(path, Mount::writable);
        }
        ::closedir(dir);
      }
    }
  }
  for (const auto& w : working)
    if (w != home) layout.add(w, Mount::writable);

  // Inside what the worker writes, the repositories there now and the places their tools read.
  std::vector<std::string> projects = working;
  std::vector<std::string> git_dirs;
  std::size_t scanned = 0;
  for (const auto& w : working) find_repositories(w, 0, scanned, projects, git_dirs);

  // The writable and shown rows first: whether a protected place could be made inside rests on them.
  for (const bool protecting : {false, true}) {
    for (const PlaceRow& row : kWorkerView) {
      if (row.place == Place::home || row.place == Place::working_dir || row.role == Role::replaced) continue;
      const bool protects = row.role == Role::read_only || row.role == Role::hidden;
      if (protects != protecting) continue;
      for (const auto& path : paths_of(row, places, has_home ? home : std::string(), projects, git_dirs)) {
        if (path.empty() || path.front() != '/') continue;
        if (!exists(path)) {
          if (row.absent == Absent::nothing) continue;
          const bool could_be_made = layout.writable_at(nearest_existing(path));
          if (row.absent == Absent::held) {
            if (could_be_made)
              return fail(fmt::format("cannot hold {} in the workers' sandbox: a worker could make it there", path));
            continue;
          }
          if (protects && !could_be_made) continue;
          if (auto made = make_empty(path, row.absent); !made) {
            if (!protects) continue;  // the worker cannot make it either
            return fail(fmt::format("cannot hold {} in the workers' sandbox: {}", path, made.error().text));
          }
        }
        layout.add(path, mount_of(row.role));
      }
    }
  }
  layout.pin_parents();

  std::vector<std::string> argv = {bwrap};
  argv.insert(argv.end(), kNamespaceArgs.begin(), kNamespaceArgs.end());
  argv.insert(argv.end(), kBaseMounts.begin(), kBaseMounts.end());
  auto add = [&argv](std::initializer_list<std::string_view> words) {
    for (auto w : words) argv.emplace_back(w);
  };
  const std::string sessions = settled(places.sessions_dir);
  const std::string session = settled(places.session_dir);
  bool sessions_done = sessions.empty();
  auto mount_sessions = [&] {
    // The other sessions' directories are out of sight; its own is bound back.
    if (sessions_done) return;
    sessions_done = true;
    add({"--tmpfs", sessions});
    if (exists(session)) add({"--bind", session, session});
    if (exists(places.admin_socket) && exists(places.worker_socket))
      add({"--bind", places.worker_socket, places.admin_socket});
  };
  for (const auto& op : layout.settle()) {
    if (!sessions_done && depth_of(op.path) > depth_of(sessions)) mount_sessions();
    switch (op.kind) {
      case Mount::shown:
      case Mount::read_only:
        add({"--ro-bind", op.path, op.path});
        break;
      case Mount::writable:
      case Mount::pinned:  // only below a writable place, so as writable as it was
        add({"--bind", op.path, op.path});
        break;
      case Mount::hidden:
        if (is_dir(op.path)) add({"--tmpfs", op.path, "--remount-ro", op.path});
        else add({"--ro-bind", "/dev/null", op.path});
        break;
    }
  }
  mount_sessions();
  if (!places.cwd.empty()) add({"--chdir", places.cwd});
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace qm::base
