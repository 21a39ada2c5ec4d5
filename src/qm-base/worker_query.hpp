#pragma once
// A query that may hang on another program, run on a short thread and awaited for a limited
// time. The caller does not wait for the thread: when the limit passes it goes on without the
// answer, and the answer that comes later is dropped with the channel it was sent into. The
// threads belong to one group of the process, which bounds how many may be pending and joins them
// at exit.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qm-base/channel.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/task_group.hpp"

namespace qm::base {

// How many such threads may still be running at once: a program that never answers must not
// make every later query leave one more thread behind.
inline constexpr std::size_t kMaxPendingQueries = 64;

// The group of the queries' threads.
inline TaskGroup& pending_query_tasks() {
  static TaskGroup tasks("queries", TaskGroupOptions{kMaxPendingQueries, 0, std::chrono::milliseconds(2000)});
  return tasks;
}

// Threads of earlier queries that have not finished yet.
inline std::size_t pending_queries() { return pending_query_tasks().running(); }

// The query's result, or nothing when it was late, ended without one, or no thread could be
// started (too many are pending, or the system has none). `query` must own (shared handles)
// everything it touches: it may outlive the caller.
template <class T, class Query>
std::optional<T> answer_within(std::string thread_name, std::chrono::milliseconds limit, Query query) {
  auto answer = std::make_shared<Channel<T>>(1);
  int err = pending_query_tasks().start(std::move(thread_name), [answer, query = std::move(query)](std::stop_token) mutable {
    try {
      answer->try_send(query());
    } catch (...) {
      // Ending without an answer is the same as a late one.
    }
  });
  if (err != 0) return std::nullopt;
  return answer->receive(Deadline::after(limit));
}

}  // namespace qm::base
