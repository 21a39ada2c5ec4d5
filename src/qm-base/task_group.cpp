/*
 * Runs named threads as tasks of a group and joins them under a deadline. Each running thread
 * keeps the group's State alive through a shared_ptr in its Start record, so a task let go after a
 * missed deadline still has the mutex, stop source and task list it touches when it ends. start
 * lists a task under `mu` before its thread can record its end; run_task marks the entry ended,
 * lowers `live` and notifies `ended`; join waits on that until `live` drops low enough, then joins
 * the ended threads with no lock held. The names every group has started, and the report hook, sit
 * behind a separate mutex.
 */
#include "qm-base/task_group.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/thread.hpp"

namespace qm::base {

// Shared by the group and every Start of a running task; it goes when the last of them lets go.
struct TaskGroup::State {
  struct Task {
    std::string name;
    pthread_t thread{};
    // Set by run_task under `mu`; take_ended then removes the entry and hands its thread to be
    // joined.
    bool ended = false;
  };

  State(std::string group_name, TaskGroupOptions group_options)
      : name(std::move(group_name)), options(group_options) {}

  const std::string name;
  const TaskGroupOptions options;
  std::stop_source stop;
  mutable OrderedMutex mu{LockRank::task_group, "task group"};
  std::condition_variable_any ended;
  // Keyed by ids from ++next_id, which start at 1, so a `current_task` of 0 never names a listed
  // task.
  std::map<std::uint64_t, Task> tasks QM_GUARDED_BY(mu);
  std::uint64_t next_id QM_GUARDED_BY(mu) = 0;
  // Can be lower than tasks.size(): an ended task stays listed, unjoined, until take_ended removes
  // it.
  std::size_t live QM_GUARDED_BY(mu) = 0;  // started and not yet ended

  // Takes the ended tasks out of the list; the caller joins them with no lock held.
  std::vector<pthread_t> take_ended() QM_REQUIRES(mu) {
    std::vector<pthread_t> done;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->second.ended) {
        done.push_back(it->second.thread);
        // erase returns the following iterator, so the loop stays valid while it removes entries.
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }
};

namespace {

// The group and task the running thread belongs to, so that a task that ends up joining its own
// group (its owner's last reference went with it) does not wait for itself.
thread_local const TaskGroup::State* current_group = nullptr;
// 0 on any thread that run_task did not start.
thread_local std::uint64_t current_task = 0;

// Function-local statics are built on first call; the group constructor calls these so they
// outlive a group of static lifetime.
OrderedMutex& globals_mu() {
  static OrderedMutex mu{LockRank::task_group, "task inventory"};
  return mu;
}
std::set<std::string>& inventory() {
  static std::set<std::string> names;
  return names;
}
TaskReport& reporter() {
  static TaskReport report;
  return report;
}

// The reporter is copied under the lock and called outside it, so a slow reporter, or one that
// calls set_task_report, does not hold globals_mu.
void report_line(const std::string& line) {
  TaskReport report;
  {
    OrderedLock lock(globals_mu());
    report = reporter();
  }
  if (report) {
    report(line);
  } else {
    (void)write_all(STDERR_FILENO, line + "\n");
  }
}

void join_all(const std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) (void)::pthread_join(t, nullptr);
}

struct Start {
  std::shared_ptr<TaskGroup::State> state;
  std::uint64_t id;
  std::string name;
  TaskBody body;
};

// Takes ownership of the Start that start() handed over. It sets the thread-locals before the body
// runs, so a join made from inside the body can tell its own task apart.
void* run_task(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_thread_name(start->name);
  current_group = start->state.get();
  current_task = start->id;
  start->body(start->state->stop.get_token());
  start->body = nullptr;  // what the body held goes before the group hears of the end
  TaskGroup::State& state = *start->state;
  {
    OrderedLock lock(state.mu);
    auto it = state.tasks.find(start->id);
    // The entry can be gone when stop_and_join has already detached and erased it; live is still
    // lowered because it still counted this task.
    if (it != state.tasks.end()) it->second.ended = true;
    --state.live;
  }
  // Notified after the lock is released; `start` still holds the state, so `state` stays valid
  // until return.
  state.ended.notify_all();
  return nullptr;
}

}  // namespace

TaskGroup::TaskGroup(std::string name, TaskGroupOptions options)
    : state_(std::make_shared<State>(std::move(name), options)) {
  // Made before any group is whole, so a group of static lifetime finds them at its end.
  (void)globals_mu();
  (void)inventory();
  (void)reporter();
}

// Waits the options' join_deadline (5000 ms by default) and discards the names, which
// stop_and_join has already reported.
TaskGroup::~TaskGroup() { (void)stop_and_join(state_->options.join_deadline); }

int TaskGroup::start(std::string task, TaskBody body) noexcept {
  try {
    {
      OrderedLock lock(globals_mu());
      // The name goes into the inventory even when the start then fails.
      inventory().insert(task);
    }
    State& s = *state_;
    std::vector<pthread_t> done;
    int err = 0;
    {
      OrderedLock lock(s.mu);
      // Reaping first lets the limit count only live tasks; the reaped threads are joined after
      // the lock is released.
      done = s.take_ended();
      // With limit 2 and two tasks live, a third start returns EAGAIN.
      if (s.stop.stop_requested() || (s.options.limit != 0 && s.live >= s.options.limit)) {
        err = EAGAIN;
      } else {
        const std::uint64_t id = ++s.next_id;
        auto start = std::make_unique<Start>(Start{state_, id, task, std::move(body)});
        pthread_attr_t attr;
        err = ::pthread_attr_init(&attr);
        if (err == 0) {
          if (s.options.stack != 0) err = ::pthread_attr_setstacksize(&attr, s.options.stack);
          pthread_t thread{};
          // Under the lock: the new task records its end only after it is listed.
          if (err == 0) err = ::pthread_create(&thread, &attr, run_task, start.get());
          ::pthread_attr_destroy(&attr);
          if (err == 0) {
            // Released only once the thread exists; on any failure the unique_ptr frees the Start
            // and the body with it, unrun.
            static_cast<void>(start.release());  // the thread owns it now
            s.tasks.emplace(id, State::Task{std::move(task), thread, false});
            ++s.live;
          }
        }
      }
    }
    join_all(done);
    return err;
  } catch (const std::bad_alloc&) {
    // Any allocation failure (inventory, map, Start) becomes ENOMEM, as start is noexcept.
    return ENOMEM;
  }
}

void TaskGroup::request_stop() noexcept { state_->stop.request_stop(); }

std::stop_token TaskGroup::stop_token() const noexcept { return state_->stop.get_token(); }

std::vector<std::string> TaskGroup::join(Deadline deadline) {
  State& s = *state_;
  // True when the calling thread is itself a task of this group.
  const bool inside = current_group == &s;
  std::vector<pthread_t> done;
  std::vector<std::string> left;
  {
    OrderedLock lock(s.mu);
    for (;;) {
      // A task joining its own still-running group counts itself, so the wait ends at live == 1
      // rather than 0.
      const std::size_t own = inside && s.tasks.contains(current_task) && !s.tasks.at(current_task).ended ? 1 : 0;
      if (s.live <= own || deadline.expired()) break;
      if (deadline.is_never()) {
        // condition_variable_any waits on the OrderedMutex itself, releasing it while asleep.
        s.ended.wait(s.mu);
      } else {
        s.ended.wait_until(s.mu, deadline.when());
      }
    }
    done = s.take_ended();
    // What remains listed after take_ended has not ended; the caller's own task is not named.
    for (const auto& [id, task] : s.tasks)
      if (!(inside && id == current_task)) left.push_back(task.name);
  }
  join_all(done);
  return left;
}

std::vector<std::string> TaskGroup::stop_and_join(std::chrono::milliseconds within) {
  request_stop();
  std::vector<std::string> left = join(Deadline::after(within));
  State& s = *state_;
  {
    // What is still running is let go: it holds the group's state, not the owner.
    OrderedLock lock(s.mu);
    // Detaching also lets go of the caller's own thread when a task calls this; each detached
    // thread's Start keeps the State alive.
    for (auto it = s.tasks.begin(); it != s.tasks.end();) {
      (void)::pthread_detach(it->second.thread);
      it = s.tasks.erase(it);
    }
  }
  if (!left.empty()) {
    std::string names;
    // Joins the names with ", ", e.g. "a, b".
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    report_line(fmt::format("{}: did not end within {} ms: {}", s.name, within.count(), names));
  }
  return left;
}

std::size_t TaskGroup::running() const {
  OrderedLock lock(state_->mu);
  return state_->live;
}

const std::string& TaskGroup::name() const noexcept { return state_->name; }

// The mutex and condition variable are local; the stop_token overload of wait_for wakes as soon as
// a stop is requested, and the predicate returns at once when one already was.
bool wait_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  OrderedMutex mu{LockRank::task_group, "stop wait"};
  std::condition_variable_any woken;
  OrderedLock lock(mu);
  (void)woken.wait_for(mu, stop, pause, [&stop] { return stop.stop_requested(); });
  return !stop.stop_requested();
}

TaskReport set_task_report(TaskReport report) {
  OrderedLock lock(globals_mu());
  // The swap leaves the previous reporter in `report`, which is returned.
  std::swap(reporter(), report);
  return report;
}

std::vector<std::string> task_inventory() {
  OrderedLock lock(globals_mu());
  // Built from a std::set, so the names come out sorted and each appears once.
  return {inventory().begin(), inventory().end()};
}

}  // namespace qm::base
