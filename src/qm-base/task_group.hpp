#pragma once
// Threads with an owner. Every thread of the programs is a task of a group; the group asks its
// tasks to stop (a std::stop_token each) and joins them, and its owner's destruction does both, so
// no thread outlives what it works on unseen. A task that does not end within the group's deadline
// is named in a report and let go: a stop never hangs on one stuck call.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/deadline.hpp"

namespace qm::base {

struct TaskGroupOptions {
  std::size_t limit = 0;  // tasks running at once; 0: no bound
  std::size_t stack = 0;  // each task's stack size; 0: the default
  // How long the owner's destruction waits for the tasks once it has asked them to stop.
  std::chrono::milliseconds join_deadline{5000};
};

using TaskBody = std::function<void(std::stop_token)>;

class TaskGroup {
 public:
  explicit TaskGroup(std::string name, TaskGroupOptions options = {});
  // Asks every task to stop and joins them within the join deadline; reports those that did not end.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a thread named `task`: 0, or EAGAIN at the limit or once stop was asked, or
  // the error of the thread's start. A body that did not start is dropped unrun.
  [[nodiscard]] int start(std::string task, TaskBody body) noexcept;

  void request_stop() noexcept;
  std::stop_token stop_token() const noexcept;

  // Waits until every task (but the caller's own, when a task calls it) has ended or `deadline`
  // has passed, and joins those that ended; returns the names of those still running.
  std::vector<std::string> join(Deadline deadline);

  // Asks every task to stop, joins them within `within`, and reports and lets go of any still
  // running then; returns their names.
  std::vector<std::string> stop_and_join(std::chrono::milliseconds within);

  // Tasks started and not yet ended.
  std::size_t running() const;
  const std::string& name() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Waits `pause` unless a stop is asked first (at once when it already was); false when it was.
bool wait_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop);

// Where a group reports tasks that did not end in time; by default one line on standard error.
// Returns the previous reporter.
using TaskReport = std::function<void(std::string_view line)>;
TaskReport set_task_report(TaskReport report);

// The names of every task any group of this process has started, sorted, each once.
std::vector<std::string> task_inventory();

}  // namespace qm::base
