#pragma once
// The workers' sandbox: every process the hub starts as a worker runs in user, mount and PID
// namespaces of its own, made by bubblewrap. It keeps the network, the display, the session bus
// and the terminal application's control socket, and reads the user's files; it writes only its
// working directory, its session directory, a /tmp of its own and Claude Code's state. What is read
// or run outside the sandbox (the settings, the hub's programs, start-up files) is read-only, what
// the hub keeps to itself (its data, log, lock, secrets, the browsers' profiles) is out of sight,
// and none of them can be moved away. In the admin socket's place it finds a socket of its own that
// answers only its permission prompts, and it sees none of the hub and the owner's other processes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The hub's places as one worker's sandbox shows them. Paths are absolute; those that do not
// exist are left out (a directory the hub must protect is made by it beforehand).
struct SandboxPlaces {
  // The home's top level takes no new names inside (nothing can be planted there, a start-up file
  // that does not exist included); its entries are writable only inside `writable`.
  std::string home;
  // Kept read-only as they are even when below /tmp, which is the sandbox's own: the home, the
  // runtime directory, the program's folder, the display's sockets.
  std::vector<std::string> shown;
  std::vector<std::string> writable;   // the working directory, Claude Code's state
  std::vector<std::string> read_only;  // what is read or run outside the sandbox
  std::vector<std::string> hidden;     // a directory becomes empty, a file the null device
  std::string lock_file;               // hidden
  std::string admin_socket;            // `worker_socket` in its place, when both exist
  std::string worker_socket;
  std::string sessions_dir;            // empty inside, but for `session_dir`
  std::string session_dir;             // writable
  std::string cwd;
};

// The command line that runs `command` (program path first) in the sandbox. Every protected path,
// and each of its parents whose own parent is writable inside, is a mount point there: renaming
// or replacing it fails, whatever the permissions.
std::vector<std::string> sandboxed_command(const std::string& bwrap, const SandboxPlaces& places,
                                           const std::vector<std::string>& command);

// Sends `sig` to the command a sandbox runs and to everything below it, as a group signal would
// reach them; `bwrap` is the process that was started. bwrap's own two processes are left out:
// when one of them is signalled it ends everything inside at once, with no time to finish.
// Returns how many processes were signalled.
std::size_t signal_sandboxed_command(pid_t bwrap, int sig);

// Ends every process inside a sandbox at once (SIGKILL to its init); bwrap then ends by itself.
// False when there was nothing inside to end.
bool end_sandbox(pid_t bwrap);

}  // namespace qm::base
