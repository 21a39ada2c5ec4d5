#include "qm-hub/workers/target_router.hpp"

#include <cstdlib>

#include "qm-base/expected.hpp"
#include "qm-hub/core/desk_panes.hpp"

namespace qm::hub {

qm::base::Result<std::shared_ptr<Worker>> TargetRouter::launch(std::shared_ptr<ConversationSink> sink,
                                                               const StoredConversation& conversation) {
  const auto& target = conversation.info.target;
  switch (target.kind) {
    case qm::proto::TargetKind::claude:
      if (!claude_) return qm::base::unexpected(std::string(kNoClaudeLauncher));
      return claude_->launch(std::move(sink), conversation);
    case qm::proto::TargetKind::pane: {
      auto pane = target.reference ? pane_number(*target.reference) : std::nullopt;
      if (!pane) return qm::base::unexpected(std::string(kNoPane));
      return std::make_shared<PaneWorker>(conversation.info.id, std::move(sink), panes_, *pane, pane_sleep_,
                                          pane_tasks_);
    }
    case qm::proto::TargetKind::ploverd:
      // This hub has no work-order gateway client, so work orders are always off.
      return qm::base::unexpected(std::string(kWorkOrdersOff));
  }
  std::abort();  // a target kind read from the store is always one of the three
}

}  // namespace qm::hub
