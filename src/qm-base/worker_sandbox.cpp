#include "qm-base/worker_sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qm-base/subprocess.hpp"
#include "qm-base/utf8.hpp"

namespace qm::base {

namespace {

// The namespaces, and the whole file system as it is with its devices, under a /proc that shows
// only the sandbox's own processes. A new session keeps it off the starting program's terminal;
// it dies with the bwrap process that was started (ending that one ends it all); and even as
// root it keeps no capability that would let it undo a mount.
const std::vector<std::string> kNamespaceArgs = {"--unshare-user", "--unshare-pid", "--die-with-parent",
                                                 "--new-session",  "--cap-drop",    "ALL",
                                                 "--dev-bind",     "/",             "/",
                                                 "--proc",         "/proc"};

constexpr std::size_t kWhyShown = 300;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string first_line(std::string_view text) {
  text = trim_white_space(text);
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

WorkerIsolation probe_worker_isolation(std::optional<std::string_view> path_value, std::chrono::milliseconds limit) {
  WorkerIsolation result;
  auto bwrap = locate_program_in("bwrap", path_value);
  if (!bwrap) {
    result.why = "bwrap (bubblewrap) is not installed";
    return result;
  }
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
