#include "qm-base/thread.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace qm::base {

void set_thread_name(std::string_view name) noexcept {
  char buf[16];
  std::size_t n = std::min<std::size_t>(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

int start_detached_thread(std::string name, std::size_t stack, std::function<void()> body) noexcept {
  struct Start {
    std::string name;
    std::function<void()> body;
  };
  std::unique_ptr<Start> start(new (std::nothrow) Start{std::move(name), std::move(body)});
  if (!start) return ENOMEM;
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return err;
  int err = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (err == 0 && stack != 0) err = ::pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  if (err == 0)
    err = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<Start> s(static_cast<Start*>(arg));
          set_thread_name(s->name);
          s->body();
          return nullptr;
        },
        start.get());
  ::pthread_attr_destroy(&attr);
  if (err == 0) static_cast<void>(start.release());  // the thread owns it now
  return err;
}

void limit_allocator_pools(int pools) noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, pools);
}

}  // namespace qm::base
