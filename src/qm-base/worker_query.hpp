#pragma once
// A query that may hang on another program, run on a short detached thread and awaited for a
// limited time. The caller never joins the thread: when the limit passes it goes on without the
// answer, and the answer that comes later is dropped with the channel it was sent into.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qm-base/channel.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/thread.hpp"

namespace qm::base {

// The query's result, or nothing when it was late, ended without one, or no thread could be
// started. `query` must own (shared handles) everything it touches: it may outlive the caller.
template <class T, class Query>
std::optional<T> answer_within(std::string thread_name, std::chrono::milliseconds limit, Query query) {
  auto answer = std::make_shared<Channel<T>>(1);
  int err = start_detached_thread(std::move(thread_name), 0, [answer, query = std::move(query)]() mutable {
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
