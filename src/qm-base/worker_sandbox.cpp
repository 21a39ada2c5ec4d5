#include "qm-base/worker_sandbox.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/trusted_program.hpp"
#include "qm-base/utf8.hpp"

namespace qm::base {

namespace {

// The namespaces, and the whole file system as it is with its devices, under a /proc that shows
// only the sandbox's own processes. A new session keeps it off the starting program's terminal,
// and even as root it keeps no capability that would let it undo a mount. Not --die-with-parent:
// bwrap would then die with the thread that started it (a connection's, say), not with the hub.
const std::vector<std::string> kNamespaceArgs = {"--unshare-user", "--unshare-pid", "--new-session",
                                                 "--cap-drop",     "ALL",           "--dev-bind",
                                                 "/",              "/",             "--proc",
                                                 "/proc"};

constexpr std::size_t kWhyShown = 300;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string first_line(std::string_view text) {
  text = trim_white_space(text);
  return std::string(text.substr(0, text.find('\n')));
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
    std::string said = valid_utf8(ran->err) ? first_line(ran->err) : std::string();
    result.why = said.empty() ? fmt::format("{} failed ({})", *bwrap,
                                            ran->status.signal ? fmt::format("signal {}", ran->status.signal)
                                                               : fmt::format("status {}", ran->status.code))
                              : truncate_text(said, kWhyShown);
  } else {
    result.bwrap = std::move(*bwrap);
  }
  return result;
}

std::string isolation_text(const WorkerIsolation& isolation) {
  if (isolation.isolated()) return "isolated: own user, mount and PID namespaces";
  return fmt::format("workers are not isolated: {}", isolation.why);
}

std::vector<std::string> sandboxed_command(const std::string& bwrap, const SandboxPlaces& places,
                                           const std::vector<std::string>& command) {
  std::vector<std::string> argv = {bwrap};
  argv.insert(argv.end(), kNamespaceArgs.begin(), kNamespaceArgs.end());
  auto add = [&argv](std::initializer_list<std::string_view> words) {
    for (auto w : words) argv.emplace_back(w);
  };
  // Files bound over files first: bubblewrap finds a source below a directory it has already
  // mounted over no more.
  if (exists(places.admin_socket) && exists(places.worker_socket))
    add({"--bind", places.worker_socket, places.admin_socket});
  if (exists(places.lock_file)) add({"--ro-bind", "/dev/null", places.lock_file});
  add({"--tmpfs", places.data_dir, "--remount-ro", places.data_dir});
  add({"--tmpfs", places.sessions_dir, "--bind", places.session_dir, places.session_dir});
  if (!places.cwd.empty()) add({"--chdir", places.cwd});
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace qm::base
