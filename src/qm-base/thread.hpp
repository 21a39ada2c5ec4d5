#pragma once
#include <string_view>

namespace qm::base {

// Names the calling thread as ps and debuggers show it (cut to the kernel's 15 bytes).
void set_thread_name(std::string_view name) noexcept;

}  // namespace qm::base
