#pragma once
// The workers' sandbox: every process the hub starts as a worker runs in user, mount and PID
// namespaces of its own, made by bubblewrap. It keeps the user's files, the network, the display,
// the session bus and the terminal application's control socket; it loses the hub's data
// directory, its lock, its admin socket (in whose place it finds a socket of its own that answers
// only its permission prompts), the other sessions' directories, and any sight of the hub and the
// owner's other processes.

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

// The hub's places as one worker's sandbox shows them.
struct SandboxPlaces {
  std::string data_dir;       // an empty read-only directory inside
  std::string lock_file;      // hidden (the null device, read-only) when it exists
  std::string admin_socket;   // `worker_socket` in its place, when both exist
  std::string worker_socket;
  std::string sessions_dir;   // empty inside, but for `session_dir`
  std::string session_dir;
  std::string cwd;
};

// The command line that runs `command` (program path first) in the sandbox.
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
