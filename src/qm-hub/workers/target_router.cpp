/*
 * Chooses a worker for a stored conversation by its target kind. Claude Code conversations go to
 * the injected launcher, and pane conversations get a pane worker for the pane number read from
 * the target's reference. Work orders get a PloverdWorker paired with a "hub-ploverd" task on the
 * router's task group. The worker and that task share the request queue and the run cell, and the
 * router's one UnsentSubmits is shared by every work order it starts.
 */
#include "qm-hub/workers/target_router.hpp"

#include <cstdlib>

#include "qm-base/expected.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/core/desk_panes.hpp"
#include "qm-hub/workers/ploverd_loop.hpp"
#include "qm-hub/workers/ploverd_worker.hpp"

namespace qm::hub {

qm::base::Result<std::shared_ptr<Worker>> TargetRouter::launch_work_order(std::shared_ptr<ConversationSink> sink,
                                                                          const StoredConversation& conversation) {
  if (!work_orders_) return qm::base::unexpected(std::string(kWorkOrdersOff));
  auto requests = std::make_shared<GatewayQueue>();
  // A reference already on the target is the run named earlier. Its presence makes the worker's
  // first message only submit, with no "new".
  auto run = std::make_shared<RunIdCell>(conversation.info.target.reference);
  const bool started = run->get().has_value();
  auto worker =
      std::make_shared<PloverdWorker>(conversation.info.title, requests, started, unsent_, conversation.info.id, run);
  PloverdLoop loop{std::move(sink), conversation.info.id, work_orders_, std::move(requests), std::move(run), worker,
                   unsent_, panes_.steady};
  // Nothing has been sent: the worker and its queue just go.
  if (int err = ploverd_thread(*tasks_, std::move(loop)); err != 0)
    return qm::base::unexpected(qm::base::os_error_text(err));
  return std::shared_ptr<Worker>(std::move(worker));
}

qm::base::Result<std::shared_ptr<Worker>> TargetRouter::launch(std::shared_ptr<ConversationSink> sink,
                                                               const StoredConversation& conversation) {
  const auto& target = conversation.info.target;
  switch (target.kind) {
    case qm::proto::TargetKind::claude:
      if (!claude_) return qm::base::unexpected(std::string(kNoClaudeLauncher));
      return claude_->launch(std::move(sink), conversation);
    case qm::proto::TargetKind::pane: {
      // A missing reference and one that pane_number cannot read both end in kNoPane.
      auto pane = target.reference ? pane_number(*target.reference) : std::nullopt;
      if (!pane) return qm::base::unexpected(std::string(kNoPane));
      return std::make_shared<PaneWorker>(conversation.info.id, std::move(sink), panes_, *pane, pane_sleep_,
                                          tasks_);
    }
    case qm::proto::TargetKind::ploverd:
      return launch_work_order(std::move(sink), conversation);
  }
  std::abort();  // a target kind read from the store is always one of the three
}

}  // namespace qm::hub
