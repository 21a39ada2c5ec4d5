#pragma once
// Many sockets written with one call into the kernel. Each sendmsg(2) pays the crossing into the
// kernel and back, and a reader it wakes on the writer's own processor may take that processor
// before the next write; a writer with a socket for each of many readers hands them all to the
// kernel's submission ring (io_uring) at once instead. Where the kernel has no ring, or forbids it,
// each is a sendmsg of its own, with the same results.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>


namespace qm::base {

class SendRing {
 public:
  struct Send {
    int fd = -1;
    const msghdr* msg = nullptr;
    // Out: the bytes sent, or -1 with `error` (EAGAIN: the socket had no room).
    ssize_t sent = -1;
    int error = 0;
  };

  // A ring for the calling thread alone (the kernel then does its work at that thread's own
  // calls). `batched` false: one sendmsg per send, as on a kernel with no ring.
  explicit SendRing(bool batched = true);
  ~SendRing();
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;

  // Sends go through the kernel's ring.
  bool batched() const noexcept;

  // Every send without waiting for room (MSG_DONTWAIT | MSG_NOSIGNAL), each one's result in place.
  // The messages and their bytes must stay as they are until it returns.
  void send_all(std::span<Send> sends) noexcept;

 private:
  struct Ring;
  // A send that waits for nothing ends within the call that submits it; this only bounds a kernel
  // that breaks that.
  static constexpr std::chrono::seconds kCompletionDeadline{2};
  bool submit(std::span<Send> sends) noexcept;

  std::unique_ptr<Ring> ring_;
};

}  // namespace qm::base
