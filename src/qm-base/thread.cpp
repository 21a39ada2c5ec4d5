#include "qm-base/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace qm::base {

void set_thread_name(std::string_view name) noexcept {
  char buf[16];
  std::size_t n = std::min<std::size_t>(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace qm::base
