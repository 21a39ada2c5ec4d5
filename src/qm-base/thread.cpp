#include "qm-base/thread.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qm-base/fd.hpp"

namespace qm::base {

void set_thread_name(std::string_view name) noexcept {
  char buf[16];
  std::size_t n = std::min<std::size_t>(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

std::vector<std::string> other_thread_names() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::gettid());
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    UniqueFd fd(::open((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    auto comm = fd ? read_all(fd.get(), 64) : OsResult<std::string>(std::string("?"));
    std::string name = comm ? *comm : std::string("?");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

namespace {

// The kernel's struct sched_attr as of its first extension; glibc declares neither it nor calls.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for a thread scheduled by its share: its turn, in nanoseconds
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t util_min;
  std::uint32_t util_max;
};

bool read_sched_attr(SchedAttr& attr) noexcept {
  attr = SchedAttr{};
  return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

}  // namespace

bool request_short_turns(std::chrono::microseconds slice) noexcept {
  SchedAttr attr{};
  if (!read_sched_attr(attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH)) return false;
  const auto ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  // Everything else as it was: the same policy and niceness need no privilege.
  attr.size = sizeof attr;
  attr.runtime = ns;
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return false;
  // An older kernel takes the request and ignores it; the turn it reads back tells.
  SchedAttr now{};
  return read_sched_attr(now) && now.runtime > 0 && now.runtime <= std::max<std::uint64_t>(ns, 100000);
}

void limit_allocator_pools(int pools) noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, pools);
}

}  // namespace qm::base
