#pragma once
// The hub's one launcher: picks the worker for a conversation by its target kind.

#include <memory>

#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/workers/pane_worker.hpp"

namespace qm::hub {

inline constexpr const char* kNoPane = "this conversation has no pane";
inline constexpr const char* kWorkOrdersOff = "work orders are switched off (hub.ploverd.enabled)";
inline constexpr const char* kNoClaudeLauncher = "this hub was built without the Claude Code launcher";

// Keeps no list of the workers it made: the caller registers them.
class TargetRouter final : public Launcher {
 public:
  // `claude` launches Claude Code conversations; without one they cannot start. `panes` and
  // `pane_sleep` are handed to every pane worker (tests replace the sleep).
  // `pane_tasks` runs the pane workers' "hub-pane-send" threads (the daemon's worker group); by
  // default the router's own.
  explicit TargetRouter(std::shared_ptr<Launcher> claude, PaneDesk panes = {}, PaneSleep pane_sleep = {},
                        std::shared_ptr<qm::base::TaskGroup> pane_tasks = nullptr)
      : claude_(std::move(claude)),
        panes_(std::move(panes)),
        pane_sleep_(std::move(pane_sleep)),
        pane_tasks_(pane_tasks ? std::move(pane_tasks) : std::make_shared<qm::base::TaskGroup>("pane senders")) {}

  [[nodiscard]] qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> sink,
                                                                 const StoredConversation& conversation) override;

 private:
  const std::shared_ptr<Launcher> claude_;
  const PaneDesk panes_;
  const PaneSleep pane_sleep_;
  const std::shared_ptr<qm::base::TaskGroup> pane_tasks_;
};

}  // namespace qm::hub
