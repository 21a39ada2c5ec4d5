#include "qm-base/thread.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <pthread.h>

#include <algorithm>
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

void limit_allocator_pools(int pools) noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, pools);
}

}  // namespace qm::base
