#pragma once
// A stop that reaches a thread blocked on a socket.

#include <sys/socket.h>

namespace qm::base {

// A std::stop_callback that shuts a socket down, which wakes a thread blocked in its connect,
// accept, read or write. The socket must outlive the callback.
struct ShutdownOnStop {
  int fd;
  void operator()() const noexcept { (void)::shutdown(fd, SHUT_RDWR); }
};

}  // namespace qm::base
