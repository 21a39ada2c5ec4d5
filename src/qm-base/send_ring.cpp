#include "qm-base/send_ring.hpp"

#include <linux/io_uring.h>
#include <linux/time_types.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"

namespace qm::base {

namespace {

constexpr unsigned kEntries = 128;
constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

void send_one(SendRing::Send& s) noexcept {
  ssize_t n = 0;
  do {
    n = ::sendmsg(s.fd, s.msg, kFlags);
  } while (n < 0 && errno == EINTR);
  s.sent = n;
  s.error = n < 0 ? errno : 0;
}

}  // namespace

struct SendRing::Ring {
  struct Mapping {
    void* at = MAP_FAILED;
    std::size_t length = 0;
    bool map(int fd, std::size_t len, off_t offset) {
      length = len;
      at = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
      return at != MAP_FAILED;
    }
    template <typename T>
    T* field(std::uint32_t offset) const {
      return reinterpret_cast<T*>(static_cast<char*>(at) + offset);
    }
    ~Mapping() {
      if (at != MAP_FAILED) ::munmap(at, length);
    }
  };

  UniqueFd fd;
  Mapping rings;  // submission and completion rings in one mapping (the kernel's single-map feature)
  Mapping entries;
  unsigned depth = 0;
  unsigned* sq_head = nullptr;
  unsigned* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned* sq_array = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;
  io_uring_sqe* sqes = nullptr;
  bool retired = false;  // a submission's end was never seen: its sends may still be at work

  bool open() {
    io_uring_params p{};
    // The kernel's work for the ring is done in this thread's own calls, never in a worker.
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    fd.reset(static_cast<int>(::syscall(SYS_io_uring_setup, kEntries, &p)));
    if (!fd) {
      p = io_uring_params{};
      fd.reset(static_cast<int>(::syscall(SYS_io_uring_setup, kEntries, &p)));
    }
    // Without these the completions cannot be waited on with a deadline, or need two mappings.
    if (!fd || (p.features & IORING_FEAT_EXT_ARG) == 0 || (p.features & IORING_FEAT_SINGLE_MMAP) == 0) return false;
    const std::size_t sq_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const std::size_t cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    if (!rings.map(fd.get(), std::max(sq_len, cq_len), IORING_OFF_SQ_RING) ||
        !entries.map(fd.get(), p.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES)) {
      return false;
    }
    depth = p.sq_entries;
    sq_head = rings.field<unsigned>(p.sq_off.head);
    sq_tail = rings.field<unsigned>(p.sq_off.tail);
    sq_mask = *rings.field<unsigned>(p.sq_off.ring_mask);
    sq_array = rings.field<unsigned>(p.sq_off.array);
    cq_head = rings.field<unsigned>(p.cq_off.head);
    cq_tail = rings.field<unsigned>(p.cq_off.tail);
    cq_mask = *rings.field<unsigned>(p.cq_off.ring_mask);
    cqes = rings.field<io_uring_cqe>(p.cq_off.cqes);
    sqes = static_cast<io_uring_sqe*>(entries.at);
    return true;
  }
};

SendRing::SendRing(bool batched) {
  if (!batched) return;
  auto ring = std::make_unique<Ring>();
  if (ring->open()) ring_ = std::move(ring);
}

SendRing::~SendRing() = default;

bool SendRing::batched() const noexcept { return ring_ && !ring_->retired; }

void SendRing::send_all(std::span<Send> sends) noexcept {
  while (!sends.empty()) {
    if (ring_ == nullptr || ring_->retired) {
      for (Send& s : sends) send_one(s);
      return;
    }
    const std::size_t n = std::min<std::size_t>(sends.size(), ring_->depth);
    if (!submit(sends.first(n))) {
      // What the ring did not take is sent one by one.
      for (Send& s : sends.first(n))
        if (s.sent < 0 && s.error == EINPROGRESS) send_one(s);
    }
    sends = sends.subspan(n);
  }
}

bool SendRing::submit(std::span<Send> sends) noexcept {
  Ring& r = *ring_;
  const unsigned tail = *r.sq_tail;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    Send& s = sends[i];
    s.sent = -1;
    s.error = EINPROGRESS;
    const unsigned slot = (tail + static_cast<unsigned>(i)) & r.sq_mask;
    io_uring_sqe& e = r.sqes[slot];
    e = io_uring_sqe{};
    e.opcode = IORING_OP_SENDMSG;
    e.fd = s.fd;
    e.addr = reinterpret_cast<std::uint64_t>(s.msg);
    e.len = 1;
    // Not waiting: a full socket's send ends at once with EAGAIN instead of when there is room.
    e.msg_flags = kFlags;
    e.user_data = i;
    r.sq_array[slot] = slot;
  }
  const auto count = static_cast<unsigned>(sends.size());
  __atomic_store_n(r.sq_tail, tail + count, __ATOMIC_RELEASE);

  const auto deadline = Deadline::after(kCompletionDeadline);
  unsigned to_submit = count;
  unsigned seen = 0;
  bool ok = true;
  while (seen < count) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.remaining()).count();
    __kernel_timespec ts{ns / 1000000000, ns % 1000000000};
    io_uring_getevents_arg arg{};
    arg.ts = reinterpret_cast<std::uint64_t>(&ts);
    const long rc = ::syscall(SYS_io_uring_enter, r.fd.get(), to_submit, count - seen,
                              IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg);
    const int err = errno;
    // The ring takes submissions from its head: what it has taken is no longer ours to resend.
    const unsigned taken = __atomic_load_n(r.sq_head, __ATOMIC_ACQUIRE) - tail;
    to_submit = count - taken;
    unsigned head = *r.cq_head;
    const unsigned ctail = __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE);
    for (; head != ctail; ++head) {
      const io_uring_cqe& c = r.cqes[head & r.cq_mask];
      if (c.user_data < sends.size()) {
        Send& s = sends[c.user_data];
        s.sent = c.res >= 0 ? c.res : -1;
        s.error = c.res >= 0 ? 0 : -c.res;
        ++seen;
      }
    }
    __atomic_store_n(r.cq_head, head, __ATOMIC_RELEASE);
    if (seen == count) break;
    if (rc < 0 && err == EINTR) continue;
    if (rc >= 0 && !deadline.expired()) continue;
    if (taken < count) {
      // Not taken: withdrawn from the ring, for the caller to send another way.
      __atomic_store_n(r.sq_tail, tail + taken, __ATOMIC_RELEASE);
      ok = false;
    }
    if (seen < taken) {
      // Taken and never ended: the ring is not used again, and those sends are reported lost.
      r.retired = true;
      for (unsigned i = 0; i < taken; ++i)
        if (sends[i].error == EINPROGRESS) sends[i].error = ETIMEDOUT;
    }
    break;
  }
  return ok;
}

}  // namespace qm::base
