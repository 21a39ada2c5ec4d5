#pragma once
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::base {

// Names the calling thread as ps and debuggers show it (cut to the kernel's 15 bytes).
void set_thread_name(std::string_view name) noexcept;

// The names of this process's threads other than the calling one (from /proc/self/task).
std::vector<std::string> other_thread_names();

// Asks the scheduler for turns of at most `slice` (0.1 ms at the least) for the calling thread,
// whose share of the processors stays the same. A thread that runs briefly after each wake then
// comes first when woken, and a thread it wakes on its own processor waits for the end of its turn
// instead of taking the processor in the middle of it. False when the kernel keeps no such request
// (before Linux 6.12) or the thread is not scheduled by its share.
bool request_short_turns(std::chrono::microseconds slice) noexcept;

// Idle and counted time, in the kernel's ticks, of some processors.
struct ProcessorTicks {
  std::uint64_t idle = 0;  // waiting for input and output counts as idle
  std::uint64_t total = 0;
};
// Sums the processors of `processors` in the text of /proc/stat; a line it cannot read counts as
// no processor.
ProcessorTicks processor_ticks(std::string_view proc_stat, const cpu_set_t& processors) noexcept;

// How many processors sat idle, on average, among those the calling thread may run on, over the
// time between two looks.
class SpareProcessors {
 public:
  // Takes the first look.
  SpareProcessors();
  // Since the previous look; none when the kernel's counts cannot be read or have not moved.
  std::optional<double> look();

 private:
  std::optional<ProcessorTicks> last_;
  cpu_set_t processors_{};  // the last look's
};

// Caps how many memory pools the allocator gives threads (unless MALLOC_ARENA_MAX says otherwise).
// A program with a thread per connection otherwise keeps, in each thread's own pool, the memory a
// burst once made that thread use. Call before starting threads.
void limit_allocator_pools(int pools) noexcept;

}  // namespace qm::base
