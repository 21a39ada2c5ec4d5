#pragma once
// The hub's one launcher: picks the worker for a conversation by its target kind.

#include <memory>

#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/workers/pane_worker.hpp"
#include "qm-hub/workers/work_order.hpp"

namespace qm::hub {

inline constexpr const char* kNoPane = "this conversation has no pane";
inline constexpr const char* kWorkOrdersOff = "work orders are switched off (hub.ploverd.enabled)";
inline constexpr const char* kNoClaudeLauncher = "this hub was built without the Claude Code launcher";

// Keeps no list of the workers it made: the caller registers them.
class TargetRouter final : public Launcher {
 public:
  // `claude` launches Claude Code conversations; without one they cannot start. `panes` and
  // `pane_sleep` are handed to every pane worker (tests replace the sleep).
  // `tasks` runs the pane workers' "hub-pane-send" threads and the work orders' "hub-ploverd"
  // connections (the daemon's worker group); by default the router's own. Without `work_orders`
  // (the gateway's settings) work orders are switched off; their connections read the monotonic
  // clock of `panes`.
  explicit TargetRouter(std::shared_ptr<Launcher> claude, PaneDesk panes = {}, PaneSleep pane_sleep = {},
                        std::shared_ptr<qm::base::TaskGroup> tasks = nullptr,
                        std::shared_ptr<const GatewaySettings> work_orders = nullptr)
      : claude_(std::move(claude)),
        panes_(std::move(panes)),
        pane_sleep_(std::move(pane_sleep)),
        tasks_(tasks ? std::move(tasks) : std::make_shared<qm::base::TaskGroup>("workers")),
        work_orders_(std::move(work_orders)) {}

  [[nodiscard]] qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> sink,
                                                                 const StoredConversation& conversation) override;

 private:
  // A worker that queues for the conversation's own gateway connection, started beside it.
  [[nodiscard]] qm::base::Result<std::shared_ptr<Worker>> launch_work_order(std::shared_ptr<ConversationSink> sink,
                                                                            const StoredConversation& conversation);

  const std::shared_ptr<Launcher> claude_;
  const PaneDesk panes_;
  const PaneSleep pane_sleep_;
  const std::shared_ptr<qm::base::TaskGroup> tasks_;
  const std::shared_ptr<const GatewaySettings> work_orders_;
  const std::shared_ptr<UnsentSubmits> unsent_ = std::make_shared<UnsentSubmits>();
};

}  // namespace qm::hub
