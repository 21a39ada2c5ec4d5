#pragma once
// The workers' sandbox: every process the hub starts as a worker runs in user, mount and PID
// namespaces of its own, made by bubblewrap. It keeps the network, the display, the session bus
// and the terminal application's control socket, and sees none of the hub and the owner's other
// processes; in the admin socket's place it finds a socket of its own that answers only its
// permission prompts.
//
// Nothing a worker can write is later run, loaded or trusted with the owner's full powers: not by
// the hub (its settings, data, programs, the next worker's configuration) and not by the tools the
// owner runs every day (git's hooks and configuration, shell and desktop session start-up, Claude
// Code's own settings, D-Bus and systemd user files). A worker writes its working directory, its
// session and Claude Code's state, and nothing else; inside what it writes, the places those tools
// read are held read-only, existing or not. The table `kWorkerView` (worker_view.hpp) says so place
// by place; what is in no row is the system's, read-only.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-base/worker_view.hpp"

namespace qm::base {

// Whether the namespaces can be made here, found once at start.
struct WorkerIsolation {
  std::string bwrap;  // the program that makes them; empty when they cannot be made
  std::string why;    // why not, when `bwrap` is empty
  bool isolated() const noexcept { return !bwrap.empty(); }
};

// The one bubblewrap the hub runs: never one found on PATH.
inline constexpr std::string_view kSystemBwrap = "/usr/bin/bwrap";

// Makes the namespaces once with bwrap, taken only when it and every folder above it belong to root
// and nobody else can write them (qm-base/trusted_program.hpp).
WorkerIsolation probe_worker_isolation(std::string_view bwrap_path = kSystemBwrap,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// What the log, the status and the doctor say: "isolated: own user, mount and PID namespaces"
// or "workers are not isolated: {why}".
std::string isolation_text(const WorkerIsolation& isolation);

// What is in force for the workers, as the log, the status and the doctor say it: isolated; run
// without isolation because the owner set `run_unisolated`; or not started at all.
std::string workers_text(const WorkerIsolation& isolation, bool run_unisolated);
// Whether that is the sandbox.
inline bool workers_isolated(const WorkerIsolation& isolation, bool run_unisolated) {
  return isolation.isolated() && !run_unisolated;
}

// Every place a worker's sandbox treats otherwise than the read-only system below it: one row of
// `kWorkerView` each (worker_view.hpp). The launcher names the absolute ones by their row; the
// sandbox finds the others below the home, the configuration and data folders, the working
// directory and the repositories in it.
struct SandboxPlaces {
  std::string home;
  std::string cwd;
  std::vector<std::string> config_dirs;  // $XDG_CONFIG_HOME and ~/.config
  std::vector<std::string> data_dirs;    // $XDG_DATA_HOME and ~/.local/share
  // Absolute places, each with the row that says what it is; a path may be given more than once.
  std::vector<std::pair<Place, std::string>> given;
  void add(Place place, std::string path);  // aborts for a row that is not given by the launcher
  // The places of the worker's own session (rows sessions, session, admin_socket).
  std::string admin_socket;   // `worker_socket` in its place, when both exist
  std::string worker_socket;
  std::string sessions_dir;   // empty inside, but for `session_dir`
  std::string session_dir;    // writable
};

// The command line that runs `command` (program path first) in the sandbox. Every protected path,
// and each of its parents whose own parent is writable inside, is a mount point there: renaming
// or replacing it fails, whatever the permissions. A protected folder that does not exist yet is
// made empty first where it could otherwise be made inside; a row that must be held by a read-only
// parent and is not, is refused here.
[[nodiscard]] Result<std::vector<std::string>> sandboxed_command(const std::string& bwrap,
                                                                 const SandboxPlaces& places,
                                                                 const std::vector<std::string>& command);

// Each folder a program runs from: that of `program` and of every link on the way to the real
// file (~/.local/bin/claude -> ~/.local/share/claude/versions/2.1), innermost last.
std::vector<std::string> install_tree_of(const std::string& program);

// Sends `sig` to the command a sandbox runs and to everything below it, as a group signal would
// reach them; `bwrap` is the process that was started. bwrap's own two processes are left out:
// when one of them is signalled it ends everything inside at once, with no time to finish.
// Returns how many processes were signalled.
std::size_t signal_sandboxed_command(pid_t bwrap, int sig);

// Ends every process inside a sandbox at once (SIGKILL to its init); bwrap then ends by itself.
// False when there was nothing inside to end.
bool end_sandbox(pid_t bwrap);

}  // namespace qm::base
