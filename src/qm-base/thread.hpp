#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qm::base {

// Names the calling thread as ps and debuggers show it (cut to the kernel's 15 bytes).
void set_thread_name(std::string_view name) noexcept;

// The names of this process's threads other than the calling one (from /proc/self/task).
std::vector<std::string> other_thread_names();

// Caps how many memory pools the allocator gives threads (unless MALLOC_ARENA_MAX says otherwise).
// A program with a thread per connection otherwise keeps, in each thread's own pool, the memory a
// burst once made that thread use. Call before starting threads.
void limit_allocator_pools(int pools) noexcept;

}  // namespace qm::base
