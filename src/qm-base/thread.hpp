#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qm::base {

// Names the calling thread as ps and debuggers show it (cut to the kernel's 15 bytes).
void set_thread_name(std::string_view name) noexcept;

// Starts a detached thread that names itself and runs `body`, with the given stack size (0: the
// default); errno on failure, when `body` is dropped without running.
int start_detached_thread(std::string name, std::size_t stack, std::function<void()> body) noexcept;

// Caps how many memory pools the allocator gives threads (unless MALLOC_ARENA_MAX says otherwise).
// A program with a thread per connection otherwise keeps, in each thread's own pool, the memory a
// burst once made that thread use. Call before starting threads.
void limit_allocator_pools(int pools) noexcept;

}  // namespace qm::base
