#pragma once
// A conversation bound to a pane of the terminal application: each owner's message is typed into
// the pane, and what the pane printed after it comes back as a tool message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qm-base/task_group.hpp"
#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/core/desk_control.hpp"
#include "qm-hub/core/hub_log.hpp"

namespace qm::hub {

// How a message waits between two reads of its pane. The waiting is measured on the hub's
// monotonic clock; tests that inject that clock also replace the sleep, so they never wait.
using PaneSleep = std::function<void(std::chrono::milliseconds)>;

// What a pane worker reaches the terminal application with: its control client (none: the
// application is never asked) and the hub's monotonic clock (empty: steady_clock).
struct PaneDesk {
  std::shared_ptr<DeskControl> desk;
  MonotonicClock steady;
};

// Holds nothing between messages: each message runs on its own "hub-pane-send" thread in the
// given task group, and a message being typed runs to its end whatever happens to the worker,
// unless the group is stopped (the hub stops): then it ends at its next look, posting nothing.
class PaneWorker final : public Worker {
 public:
  PaneWorker(std::string conversation, std::shared_ptr<ConversationSink> sink, PaneDesk desk, uint64_t pane,
             PaneSleep sleep = {}, std::shared_ptr<qm::base::TaskGroup> tasks = nullptr);
  // Starts the thread and returns at once; fails only when the thread cannot be started.
  [[nodiscard]] qm::base::Result<void> send(const std::string& text) override;
  void stop() override {}
  void close() override {}

  const std::string& conversation() const noexcept { return conversation_; }
  uint64_t pane() const noexcept { return pane_; }

 private:
  const std::string conversation_;
  const std::shared_ptr<ConversationSink> sink_;
  const PaneDesk desk_;
  const uint64_t pane_;
  const PaneSleep sleep_;
  // The pane's own group when none was given.
  const std::shared_ptr<qm::base::TaskGroup> tasks_;
};

// One message: refuses text that is not the owner's, types it, waits until the pane is quiet
// (or 30 s passed) and posts the new lines. Every path ends with the conversation's state
// refreshed. An empty `sleep` sleeps for real.
void pane_send_loop(const std::string& text, const std::string& conversation, ConversationSink& sink,
                    const PaneDesk& desk, uint64_t pane, const PaneSleep& sleep = {}, const std::stop_token& stop = {});

// The pane's last 60 lines as plain text; nothing when the application cannot be asked or says no.
std::optional<std::string> read_pane_text(DeskControl* desk, uint64_t pane);

// The lines of `after` past those it shares with `before` from the top, without blank lines,
// the last `max_lines` of them joined by line feeds.
std::string new_pane_output(std::string_view before, std::string_view after, std::size_t max_lines);

}  // namespace qm::hub
