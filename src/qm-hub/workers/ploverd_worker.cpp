/*
 * Turns each message of a conversation into gateway requests pushed onto the queue read by that
 * conversation's connection task, and never waits for that task. The first message of a
 * conversation not yet started adds a "new" request, then the submits an earlier connection kept
 * in `unsent_`, and then its own submit. Once the queue refuses a push, the submits not yet pushed
 * are kept again while there is no run. `stop` and `close` push a pause or a close and ignore a
 * refused push.
 */
#include "qm-hub/workers/ploverd_worker.hpp"

#include <iterator>
#include <utility>

#include "qm-base/expected.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {

namespace {
using qm::proto::Object;
using qm::proto::Value;
}  // namespace

qm::base::Result<void> PloverdWorker::send(const std::string& text) {
  std::vector<GatewayRequest> pending;
  // The exchange lets exactly one caller add "new", even when two messages arrive at once.
  if (!started_.exchange(true)) {
    pending.push_back(GatewayRequest{"new", Value(Object{{"name", truncate_text(title_, kWorkOrderNameChars)},
                                                         {"charter", kWorkOrderCharter}})});
    if (unsent_)
      for (auto& kept : unsent_->take(conversation_)) pending.push_back(std::move(kept));
  }
  pending.push_back(GatewayRequest{
      "submit", Value(Object{{"content", text}, {"requestId", new_id("req")}, {"whenBusy", "followUp"}})});
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Example: with two kept submits, the pushes are new, kept, kept, own. If the third is
    // refused, the third and fourth go to keep_unsent.
    if (queue_->push(pending[i])) continue;
    keep_unsent(std::vector<GatewayRequest>(std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(i)),
                                            std::make_move_iterator(pending.end())));
    return qm::base::unexpected(std::string(kGatewayConnectionEnded));
  }
  return {};
}

void PloverdWorker::keep_unsent(std::vector<GatewayRequest> submits) {
  if (!unsent_ || (run_ && run_->get())) return;
  // A "new" that was not pushed is dropped. The next message starts afresh because there is no
  // run.
  std::erase_if(submits, [](const GatewayRequest& r) { return r.method != "submit"; });
  unsent_->keep(conversation_, std::move(submits));
}

void PloverdWorker::stop() { (void)queue_->push(GatewayRequest{"pause", Value(Object{})}); }

void PloverdWorker::close() { (void)queue_->push(GatewayClose{}); }

}  // namespace qm::hub
