#pragma once
// The seams between the hub and a conversation's target: a launcher starts a worker, a worker
// takes the owner's turns. Implemented for Claude Code, panes and work orders elsewhere.

#include <memory>
#include <string>

#include "qm-base/result.hpp"
#include "qm-hub/conversations/conversation_sink.hpp"
#include "qm-hub/store/store.hpp"

namespace qm::hub {

class Worker {
 public:
  virtual ~Worker() = default;
  // Hands one turn to the target and returns once it is handed over; an error means the worker
  // can take no more turns.
  [[nodiscard]] virtual qm::base::Result<void> send(const std::string& text) = 0;
  // Ends the target's current work on the owner's request; may block while it ends.
  virtual void stop() = 0;
  // Releases the target silently; called after the worker left the conversations' map.
  virtual void close() = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // A running worker for a conversation that has a message to deliver, or a text for a person.
  // The worker reports through `sink`, which it keeps for as long as it runs.
  [[nodiscard]] virtual qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> sink,
                                                                         const StoredConversation& conversation) = 0;
};

}  // namespace qm::hub
