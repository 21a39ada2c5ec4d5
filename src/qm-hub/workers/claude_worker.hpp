#pragma once
// The worker of a conversation whose target is a Claude Code process: each turn goes to the
// process as one stream-json line, and three threads of its own read its output into the
// conversation's bookkeeping, keep the tail of its error output, and end it when it has been
// idle too long. Stop, close and the idle end take down its whole process group.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qm-base/task_group.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

struct ClaudeTiming {
  std::chrono::milliseconds idle_limit{10 * 60 * 1000};
  std::chrono::milliseconds idle_period{5000};    // how often the idle watch looks
  std::chrono::milliseconds delta_interval{100};  // the least time between two text deltas
  std::chrono::milliseconds term_grace{3000};     // SIGTERM to SIGKILL
};

// Starts a named thread running `body`; 0 or the errno that kept it from starting.
using ThreadStarter = std::function<int(std::string name, std::function<void()> body)>;
// Starts them as tasks of `tasks`, which joins them.
ThreadStarter starter_in(std::shared_ptr<qm::base::TaskGroup> tasks);

class ClaudeWorker final : public Worker, public std::enable_shared_from_this<ClaudeWorker> {
 public:
  // Takes the child with its three pipes; the threads start with `start`. `sandboxed`: the child
  // is the bwrap that runs Claude Code in the workers' sandbox.
  ClaudeWorker(std::string conversation, std::string session_dir, std::shared_ptr<ConversationSink> sink,
               qm::base::Subprocess child, ClaudeTiming timing, bool sandboxed = false);
  ~ClaudeWorker() override;

  // Starts claude-out, claude-err and claude-watch in that order. When one cannot start, the
  // process group is ended and reaped before the error returns, so a failed start leaves no
  // process behind (the threads already started then end by themselves).
  [[nodiscard]] qm::base::Result<void> start(const ThreadStarter& starter);

  [[nodiscard]] qm::base::Result<void> send(const std::string& text) override;
  void stop() override;
  void close() override;

  // Ends the process group: SIGTERM, then SIGKILL to what is left of the group after the grace.
  void kill_process_group();

  const std::string& conversation() const noexcept { return conversation_; }

 private:
  void read_claude_stream(qm::base::UniqueFd out);
  void read_claude_stderr(qm::base::UniqueFd err);
  void watch_claude_idle();

  void touch();
  // Reports the worker's end once, whoever (stop, the idle watch, the output thread) comes first.
  void report_end(const std::string& why);
  void remove_session_dir() noexcept;
  // After the output ended by itself: the child's exit, waited for, the group ended after the
  // grace; none when it ended by a signal.
  std::optional<int> settle_child();

  const std::string conversation_;
  const std::string session_dir_;
  const std::shared_ptr<ConversationSink> sink_;
  const ClaudeTiming timing_;
  const bool sandboxed_;

  OrderedMutex stdin_mu_{LockRank::claude_worker, "claude worker input"};
  qm::base::UniqueFd stdin_ QM_GUARDED_BY(stdin_mu_);
  OrderedMutex child_mu_{LockRank::claude_worker, "claude worker child"};
  std::optional<qm::base::Subprocess> child_ QM_GUARDED_BY(child_mu_);
  OrderedMutex activity_mu_{LockRank::claude_worker, "claude worker activity"};
  std::chrono::steady_clock::time_point last_activity_ QM_GUARDED_BY(activity_mu_);
  OrderedMutex tail_mu_{LockRank::claude_worker, "claude worker error tail"};
  std::string stderr_tail_ QM_GUARDED_BY(tail_mu_);


  // Only the pipes the threads take over; moved out by `start`.
  qm::base::UniqueFd out_fd_, err_fd_;

  std::atomic<bool> busy_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> reported_{false};
  OrderedMutex dir_mu_{LockRank::claude_worker, "claude worker session directory"};
  bool dir_removed_ QM_GUARDED_BY(dir_mu_) = false;
  // Wakes the idle watch early when the worker ends, and the output thread when the error output
  // is complete.
  OrderedMutex wake_mu_{LockRank::claude_worker, "claude worker wake-up"};
  std::condition_variable_any wake_;
  bool stderr_done_ QM_GUARDED_BY(wake_mu_) = false;
};

}  // namespace qm::hub
