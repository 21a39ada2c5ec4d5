#pragma once
// A query that may hang on another program, run on a short detached thread and awaited for a
// limited time. The caller never joins the thread: when the limit passes it goes on without the
// answer, and the answer that comes later is dropped with the channel it was sent into.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qm-base/channel.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/thread.hpp"

namespace qm::base {

// How many such threads may still be running at once: a program that never answers must not
// make every later query leave one more thread behind.
inline constexpr std::size_t kMaxPendingQueries = 64;

namespace detail {
inline std::atomic<std::size_t> pending_queries{0};
}  // namespace detail

// Threads of earlier queries that have not finished yet.
inline std::size_t pending_queries() noexcept { return detail::pending_queries.load(); }

// The query's result, or nothing when it was late, ended without one, or no thread could be
// started (too many are pending, or the system has none). `query` must own (shared handles)
// everything it touches: it may outlive the caller.
template <class T, class Query>
std::optional<T> answer_within(std::string thread_name, std::chrono::milliseconds limit, Query query) {
  if (detail::pending_queries.fetch_add(1) >= kMaxPendingQueries) {
    detail::pending_queries.fetch_sub(1);
    return std::nullopt;
  }
  auto answer = std::make_shared<Channel<T>>(1);
  int err = start_detached_thread(std::move(thread_name), 0, [answer, query = std::move(query)]() mutable {
    try {
      answer->try_send(query());
    } catch (...) {
      // Ending without an answer is the same as a late one.
    }
    detail::pending_queries.fetch_sub(1);
  });
  if (err != 0) {
    detail::pending_queries.fetch_sub(1);
    return std::nullopt;
  }
  return answer->receive(Deadline::after(limit));
}

}  // namespace qm::base
