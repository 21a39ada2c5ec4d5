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
#include <span>
#include <utility>

#include "qm-base/ascii.hpp"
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

ProcessorTicks processor_ticks(std::string_view proc_stat, const cpu_set_t& processors) noexcept {
  ProcessorTicks sum;
  while (!proc_stat.empty()) {
    const std::size_t nl = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, nl);
    proc_stat.remove_prefix(nl == std::string_view::npos ? proc_stat.size() : nl + 1);
    // "cpuN user nice system idle iowait irq softirq steal ...": the first line, of all processors
    // together, has no number.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    std::uint64_t fields[9] = {};  // the processor's number, then its eight times
    std::size_t got = 0;
    while (got < std::size(fields)) {
      while (line.starts_with(' ')) line.remove_prefix(1);
      const std::size_t end = std::min(line.find(' '), line.size());
      const std::optional<std::uint64_t> v = parse_unsigned(line.substr(0, end), UINT64_MAX);
      if (!v) break;
      fields[got++] = *v;
      line.remove_prefix(end);
    }
    if (got < std::size(fields) || fields[0] >= CPU_SETSIZE || !CPU_ISSET(fields[0], &processors)) continue;
    const std::span<const std::uint64_t> times(fields + 1, 8);
    for (const std::uint64_t t : times) sum.total += t;
    sum.idle += times[3] + times[4];
  }
  return sum;
}

SpareProcessors::SpareProcessors() { (void)look(); }

std::optional<double> SpareProcessors::look() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  UniqueFd fd(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
  auto text = fd ? read_all(fd.get(), 1u << 20) : OsResult<std::string>(std::string());
  if (!text || text->empty()) return std::nullopt;
  const ProcessorTicks now = processor_ticks(*text, allowed);
  // A changed set of processors makes the two looks incomparable: this one starts afresh.
  const bool same = CPU_EQUAL(&allowed, &processors_) != 0;
  processors_ = allowed;
  const std::optional<ProcessorTicks> before = std::exchange(last_, now);
  if (!before || !same || now.total <= before->total || now.idle < before->idle) return std::nullopt;
  const double idle_share = static_cast<double>(now.idle - before->idle) / static_cast<double>(now.total - before->total);
  return std::min(idle_share, 1.0) * CPU_COUNT(&allowed);
}

void limit_allocator_pools(int pools) noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, pools);
}

}  // namespace qm::base
