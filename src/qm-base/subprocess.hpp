#pragma once
// Child processes without a shell: fork and exec of a program found by a strict PATH lookup,
// close-on-exec pipes and no other descriptor passed on, a deadline over the child and its pipes,
// the child's own process group ended as a whole, always reaped. Every program of the tree starts its children here.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/result.hpp"

namespace qm::base {

enum class StdStream { inherit, null, pipe };

// The file a program name runs: a name with a slash is taken as it is; a bare name is looked up
// in the absolute entries of this process's PATH only (an empty or relative entry would search
// whatever directory we happen to run in). Only an executable regular file counts; nothing when
// none is found or PATH is unset.
[[nodiscard]] std::optional<std::string> locate_program(std::string_view name);
// The same lookup over a given PATH value (a child's, say) rather than this process's; nothing
// when the value is absent.
// The absolute folders of a PATH value, in order; empty and relative entries are left out.
std::vector<std::string_view> absolute_path_dirs(std::string_view path_value);

[[nodiscard]] std::optional<std::string> locate_program_in(std::string_view name,
                                                           std::optional<std::string_view> path_value);

// Closes this process's memory, environment and other /proc files, and ptrace, to processes of
// the same user (only a privileged one still gets in); it also writes no core file. The flag holds
// until exec, so the children started here are not affected.
[[nodiscard]] Result<void> make_non_dumpable();
// Closes every descriptor above 2: for a program at its start, so that nothing whatever started
// it left open (a shell's extra descriptor, a pipe) reaches it or the children it starts.
void close_inherited_descriptors() noexcept;
// A close-on-exec descriptor that becomes readable when the process ends (pidfd); none on
// kernels without it.
[[nodiscard]] UniqueFd open_process_fd(pid_t pid) noexcept;
// Signals the process a descriptor from open_process_fd holds: never another that took its number.
bool signal_process_fd(int pidfd, int sig) noexcept;

// Makes this process the reaper of its orphaned descendants: a process that double-forks away
// from a child of ours is re-parented to us rather than to process 1, so it stays a descendant
// of ours for anyone walking its parents. Such orphans must then be reaped by reap_adopted_orphans.
[[nodiscard]] Result<void> become_child_subreaper();
// Reaps the ended children that this process did not start through Subprocess (orphans handed to
// it as a subreaper); a Subprocess's own child is left for its owner to wait for. Reads /proc;
// returns how many it reaped.
std::size_t reap_adopted_orphans();

// A process's state letter and parent, from /proc; none once it is gone.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

// This process's environment with `entries` ("NAME=value") in place of any of the same name, for
// a child that needs a variable or two of its own.
[[nodiscard]] std::vector<std::string> environment_with(const std::vector<std::string>& entries);

struct SpawnSpec {
  // argv[0]: a path, or a bare name found by locate_program; the child sees it as given.
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nothing = this process's
  std::string cwd;                              // empty: this process's
  StdStream in = StdStream::null;
  StdStream out = StdStream::pipe;
  StdStream err = StdStream::pipe;
  bool own_process_group = true;  // so that ending it ends every grandchild too
  // A program that outlives us: its own session, standard streams on the null device (the
  // stream modes above are not used), and reaped by the system rather than by us. (Every child,
  // detached or not, gets no descriptor above 2.) The Subprocess returned only tells its pid.
  bool detached = false;
  // The child's niceness (-20 to 19), set before it runs; nothing leaves this process's.
  std::optional<int> niceness;
  // A signal the child gets when the thread that started it ends (the kernel ties it to the
  // thread, not the process): spawn from a thread that lives as long as the child should.
  // 0: none. Not with `detached`.
  int parent_death_signal = 0;
};

struct ExitStatus {
  int code = -1;    // exit code when it exited
  int signal = 0;   // the signal that ended it, else 0
  bool exited() const noexcept { return signal == 0 && code >= 0; }
  bool success() const noexcept { return signal == 0 && code == 0; }
  // "status N", or "signal N" for a child that a signal ended.
  std::string text() const;
};

struct RunSpec;
struct RunResult;

class Subprocess {
 public:
  // Starts the child (ETXTBSY from a program still being written is retried briefly).
  [[nodiscard]] static Result<Subprocess> spawn(const SpawnSpec& job);

  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  ~Subprocess();  // ends the child's group and reaps it when still running

  pid_t pid() const noexcept { return pid_; }
  UniqueFd& stdin_fd() noexcept { return in_; }
  UniqueFd& stdout_fd() noexcept { return out_; }
  UniqueFd& stderr_fd() noexcept { return err_; }

  // Waits for the child to end until the deadline; nothing when it is still running then (or
  // when it was started detached: it is not ours to wait for).
  std::optional<ExitStatus> wait(Deadline deadline);
  // Waits until the child has ended without reaping it, so that its pid, and so its group's id,
  // stays reserved and the group can still be signalled; false when it still runs at the deadline.
  bool wait_ended(Deadline deadline) noexcept { return wait_exit(deadline); }
  // Sends a signal to the child's group (or the child alone without a group of its own).
  void signal(int sig) noexcept;
  // SIGKILL to the group, then reaps.
  ExitStatus kill_and_reap() noexcept;

 private:
  friend Result<RunResult> run(const RunSpec& job);
  Subprocess() = default;
  bool wait_exit(Deadline deadline) noexcept;  // true once it has ended (not yet reaped)
  bool has_exited_now() noexcept;
  ExitStatus reap() noexcept;
  pid_t pid_ = -1;
  bool group_ = false;
  bool detached_ = false;  // started detached: never waited for or signalled
  std::optional<ExitStatus> status_;
  UniqueFd in_, out_, err_;
  UniqueFd pidfd_;  // readable once the child has ended; none on kernels without pidfd
};

// Runs a child to its end: stdin_bytes written to it, its standard output and error collected
// (at most output_limit bytes each unless error_limit bounds standard error; more is read, dropped
// and flagged, so the child never blocks on a full pipe). At the deadline the group is
// killed and timed_out set; a grandchild holding the pipes open cannot hold the call past it.
struct RunSpec {
  SpawnSpec spawn;
  std::string stdin_bytes;
  bool write_stdin = false;  // give the child a pipe with stdin_bytes, then end of file
  std::size_t output_limit = 16u << 20;
  std::optional<std::size_t> error_limit;  // standard error's own bound; nothing: output_limit
  Deadline deadline = Deadline::never();
  // A text on standard error after which the child has nothing more to do (a program that can
  // hang once it has reported its failure): when it shows, the child gets `settle_grace` to end,
  // then its group is killed (`settled`, not `timed_out`).
  std::string settle_on;
  std::chrono::milliseconds settle_grace{2000};
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  bool settled = false;  // `settle_on` showed on standard error
  std::string out, err;
  bool out_cut = false, err_cut = false;
};

[[nodiscard]] Result<RunResult> run(const RunSpec& job);

// The first line of what a child wrote, trimmed, of at most `limit` characters (a longer one ends
// in "…"): what it says of itself (a version) or of its failure. Empty when it wrote nothing, or
// nothing that is UTF-8.
std::string first_line_said(std::string_view output, std::size_t limit);

}  // namespace qm::base
